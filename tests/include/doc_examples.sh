#!/usr/bin/env bash
# The C++ guide's examples (the ```cpp blocks of docs/cpp.md, in order) compiled as
# a host compiles them and run as shown: the first program against the simulated
# device (its address swapped for the simulator's) and against a port nobody
# listens on (the error it prints), the frame expressions against the texts their
# comments give, and the error and threading fragments inside a small program.
# Usage: doc_examples.sh CXX INCLUDE_DIR LIBRARY_DIR CANWIRE_SIM DOC
# Threading: one shell; the simulator it starts is stopped on exit.
set -euo pipefail
cxx=$1
include=$2
libdir=$3
sim=$4
doc=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/canwire-docs.XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# block N: the N-th ```cpp block of the guide.
block() {
    awk -v want="$1" '/^```cpp$/ {n++; inside = (n == want); next}
                      inside && /^```$/ {exit}
                      inside {print}' "$doc"
}
build() {  # build NAME: $work/NAME.cpp into $work/NAME
    "$cxx" -std=c++17 -Wall -Wextra -Werror -pedantic -I"$include" "$work/$1.cpp" -L"$libdir" -lcanwire \
        -Wl,-rpath,"$libdir" -pthread -o "$work/$1" 2>"$work/$1.log" || { cat "$work/$1.log" >&2; fail "$1 does not compile"; }
}
for n in 1 2 3 4; do [ -n "$(block $n)" ] || fail "the guide has no C++ block $n"; done

"$sim" --listen 127.0.0.1:0 --port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do [ -s "$work/sim.port" ] && break; sleep 0.05; done
[ -s "$work/sim.port" ] || fail "canwire-sim did not start"
port=$(cat "$work/sim.port")

# 1. The first program, word for word but for the device's address.
block 1 | sed "s/\"192\.168\.1\.10\", 4001/\"127.0.0.1\", PORT/" >"$work/first.template"
grep -q PORT "$work/first.template" || fail "the first program no longer sets 192.168.1.10:4001"
sed "s/PORT/$port/" "$work/first.template" >"$work/first.cpp"
build first
output=$(timeout 20 "$work/first") || fail "the first program exited non-zero: $output"
[ "$output" = "123#1122" ] || fail "the first program printed '$output', not the echo 123#1122"
closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/PORT/$closed/" "$work/first.template" >"$work/refused.cpp"
build refused
if error=$(timeout 20 "$work/refused" 2>&1); then fail "the first program succeeded with nobody listening"; fi
[ "$error" = "cannot start channel 0 of device 47/0: connection refused by 127.0.0.1:$closed" ] ||
    fail "the first program's error reads '$error'"

# 2. Each frame expression gives the text its comment names (or parses, for the
#    cansend line).
{
    echo '#include <iostream>'
    echo '#include "canwire/canwire.hpp"'
    echo 'int main() {'
    block 2 | sed -E 's|^(.*[^ ]) +// (.*)$|    std::cout << (\1).to_string() << " \2\\n";|'
    echo '}'
} >"$work/frames.cpp"
build frames
timeout 20 "$work/frames" >"$work/frames.out" || fail "the frame expressions threw"
while read -r text comment; do
    case "$comment" in
        "cansend syntax") [ "$text" = "12345678#1122" ] || fail "parse gave $text" ;;
        *) [ "$text" = "$comment" ] || fail "an expression gave $text, its comment says $comment" ;;
    esac
done <"$work/frames.out"
[ "$(wc -l <"$work/frames.out")" -eq 4 ] || fail "the frame block has $(wc -l <"$work/frames.out") lines, not 4"

# 3 and 4. The error fragment and the threading fragment in a program with the
#    device and channel they name; the receiver must stop when the device closes.
{
    echo '#include <array>'
    echo '#include <chrono>'
    echo '#include <iostream>'
    echo '#include <thread>'
    echo '#include "canwire/canwire.hpp"'
    echo 'using namespace std::chrono_literals;'
    echo 'static void errors(canwire::Device& device) {'
    block 3
    echo '    std::cout << (channel.started() ? "started" : "not started") << "\n";'
    echo '}'
    echo 'int main(int, char** argv) {'
    echo '    canwire::Device device{canwire::Model::FourChannel};'
    echo '    device.set_remote("127.0.0.1", static_cast<std::uint16_t>(std::stoi(argv[1])));'
    echo '    errors(device);'
    echo '    const canwire::Channel channel = device.start(1);'
    echo '    channel.send(canwire::Frame{0x321, {0x01}});'
    block 4
    echo '}'
} >"$work/fragments.cpp"
build fragments
output=$(timeout 20 "$work/fragments" "$port") || fail "the fragments did not end (or failed): $output"
[ "$(echo "$output" | head -1)" = "started" ] || fail "the error fragment printed: $output"
echo "the guide's examples compile and run as shown"
