#!/usr/bin/env bash
# Builds the README's example as an outside host would, against an installed
# canwire, and runs it against the installed simulated device; the same for the C++
# examples (examples/: the README's sequence, a logger, a block transfer). Three ways in:
#   find_package  cmake --install into a staging prefix, a CMake project with find_package
#   pkg-config    the same prefix, cc/c++ with `pkg-config --cflags --libs canwire`
#   deb           the Debian packages made by cpack, unpacked with dpkg -x into a scratch root
# Usage: consumer_test.sh MODE BUILD_DIR SOURCE_DIR
# Threading: one shell; the simulator it starts is stopped on exit.
set -euo pipefail
mode=$1
build_dir=$2
source_dir=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/canwire-consumer.XXXXXX")
sim_pid=
example_sims=()
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    for pid in "${example_sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

# The example is the README's block after the marker line, word for word.
awk '/<!-- the tested example -->/ {found = 1; next}
     found && /^```c$/ {inside = 1; next}
     inside && /^```$/ {exit}
     inside {print}' "$source_dir/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || fail "no example found in README.md"
# The README's C++ example is examples/sequence.cpp, word for word.
awk '/<!-- the tested C\+\+ example -->/ {found = 1; next}
     found && /^```cpp$/ {inside = 1; next}
     inside && /^```$/ {exit}
     inside {print}' "$source_dir/README.md" >"$work/readme_sequence.cpp"
diff -u "$source_dir/examples/sequence.cpp" "$work/readme_sequence.cpp" >&2 ||
    fail "the README's C++ example differs from examples/sequence.cpp"

case "$mode" in
    find_package|pkg-config)
        prefix=$work/prefix
        cmake --install "$build_dir" --prefix "$prefix" >/dev/null
        ;;
    deb)
        command -v dpkg-deb >/dev/null || fail "dpkg-deb missing"
        (cd "$build_dir" && cpack -G DEB -B "$work/packages" >/dev/null) || fail "cpack failed"
        for deb in "$work"/packages/*.deb; do dpkg -x "$deb" "$work/root"; done
        # Debian's own checker: warnings are noted in the packaging, errors fail.
        if command -v lintian >/dev/null; then
            lintian "$work"/packages/*.deb >"$work/lintian.log" 2>&1 || true
            if grep -q '^E:' "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian reports errors"; fi
        fi
        prefix=$work/root/usr
        ;;
    *) fail "unknown mode" ;;
esac
[ -f "$prefix/include/canwire/canwire.h" ] || fail "no header installed"
[ -f "$prefix/include/canwire/canwire.hpp" ] || fail "no C++ header installed"

programs=()
case "$mode" in
    find_package|deb)
        cmake -S "$source_dir/tests/consumer/project" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
              -DEXAMPLE_SOURCE="$work/example.c" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
        cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
        programs=("$work/consumer/example_c" "$work/consumer/example_cpp")
        cmake -S "$source_dir/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
              >"$work/configure-examples.log" 2>&1 || { cat "$work/configure-examples.log"; fail "configure examples"; }
        cmake --build "$work/examples" >"$work/build-examples.log" 2>&1 || { cat "$work/build-examples.log"; fail "build examples"; }
        examples=$work/examples
        ;;
    pkg-config)
        command -v pkg-config >/dev/null || fail "pkg-config missing"
        export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
        read -r -a flags <<<"$(pkg-config --cflags --libs canwire)"
        cc -std=c99 -Wall -Wextra -Werror -pedantic -x c "$work/example.c" "${flags[@]}" -o "$work/example_c"
        c++ -std=c++17 -Wall -Wextra -Werror -pedantic -x c++ "$work/example.c" "${flags[@]}" -o "$work/example_cpp"
        programs=("$work/example_c" "$work/example_cpp")
        mkdir -p "$work/examples"
        for example in sequence logger block_transfer; do
            c++ -std=c++17 -Wall -Wextra -Werror -pedantic "$source_dir/examples/$example.cpp" "${flags[@]}" \
                -o "$work/examples/$example" || fail "build example $example"
        done
        examples=$work/examples
        ;;
esac
# The example links the library by name without a run path, as a host built
# against a prefix does; the loader is told where the prefix's library is.
export LD_LIBRARY_PATH=$prefix/lib

"$prefix/bin/canwire-sim" --listen 127.0.0.1:0 --port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do [ -s "$work/sim.port" ] && break; sleep 0.05; done
[ -s "$work/sim.port" ] || fail "canwire-sim did not start"
port=$(cat "$work/sim.port")

for program in "${programs[@]}"; do
    output=$(timeout 20 "$program" 127.0.0.1 "$port") || fail "$(basename "$program") exited non-zero: $output"
    # The simulator echoes every frame: what was sent comes back.
    [[ "$output" == *"sent 1, received 1: id 0x123 [2] 11 22"* ]] || fail "$(basename "$program") printed: $output"
done
# The C++ examples: the sequence against the echoing simulator, the block
# transfer across a bus of two linked channels (its receiving node on the second),
# the logger against a simulator generating traffic on two channels.
# example_sim NAME ARGS...: a simulator of its own; its port in $work/NAME.port.
example_sim() {
    local name=$1
    shift
    "$prefix/bin/canwire-sim" --listen 127.0.0.1:0 --port-file "$work/$name.port" "$@" >"$work/$name.log" 2>&1 &
    example_sims+=($!)
    for _ in $(seq 1 200); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
    [ -s "$work/$name.port" ] || fail "canwire-sim ($name) did not start"
}
output=$(timeout 20 "$examples/sequence" 127.0.0.1 "$port") || fail "sequence exited non-zero: $output"
[[ "$output" == *"sent 1, received 1: 123#1122"* ]] || fail "sequence printed: $output"
example_sim bus --type 47 --link 0,1
output=$(timeout 30 "$examples/block_transfer" 127.0.0.1 "$(cat "$work/bus.port")" 1000) ||
    fail "block_transfer exited non-zero: $output"
[[ "$output" == *"sent 1000 bytes in 143 frames"*"rebuilt them exactly"* ]] || fail "block_transfer printed: $output"
example_sim traffic --no-echo --rate 100 --channels 0,1
output=$(timeout 60 "$examples/logger" 127.0.0.1 "$(cat "$work/traffic.port")" 20 30) || fail "logger exited non-zero: $output"
lines=$(grep -cE '^\([0-9]+\.[0-9]{6}\) can[01] [0-9A-F]{3}#[0-9A-F]{16}$' <<<"$output" || true)
[ "$lines" -eq 20 ] || fail "logger printed $lines candump lines of 20: $output"
programs+=(sequence block_transfer logger)
# The installed Python package, found by python-can through its entry point.
python=/usr/bin/python3.11
if [ -x "$python" ] && "$python" -c "import can" 2>/dev/null; then
    PYTHONPATH=$prefix/lib/python3/dist-packages timeout 30 "$python" - "$port" >"$work/python.log" 2>&1 <<'PY' ||
import sys, can
bus = can.Bus(interface="canwire", channel=0, host="127.0.0.1", port=int(sys.argv[1]), device_type=36)
bus.send(can.Message(arbitration_id=0x321, data=[1, 2, 3], is_extended_id=False))
message = bus.recv(timeout=5.0)
bus.shutdown()
assert message is not None and message.arbitration_id == 0x321 and bytes(message.data) == b"\x01\x02\x03", message
PY
        { cat "$work/python.log"; fail "the installed Python package did not echo a frame"; }
    programs+=(python)
fi
echo "ok ($mode): ${#programs[@]} programs"
