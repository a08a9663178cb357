#!/usr/bin/env bash
# Builds the README's example as an outside host would, against an installed
# canwire, and runs it against the installed simulated device; the same for the C++
# examples (examples/: the README's sequence, a logger, a block transfer); checks
# that the header's version macros, both tools' --version and the package's
# version agree. Three ways in:
#   find_package  cmake --install into a staging prefix, a CMake project with find_package
#   pkg-config    the same prefix, cc/c++ with `pkg-config --cflags --libs canwire`
#   deb           the Debian packages made by cpack, unpacked with dpkg -x into a scratch
#                 root; lintian's tags against the explained list, the symbols file
#                 against the exports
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
        # Debian's own checker, at every level: a tag that is not among the explained
        # ones (cmake/debian/lintian-explained.txt) fails.
        command -v lintian >/dev/null || fail "lintian missing (apt-get install lintian)"
        lintian -I --pedantic "$work"/packages/*.deb >"$work/lintian.log" 2>&1 || true
        explained=$(awk -F'  ' '!/^#/ && NF {print $1}' "$source_dir/cmake/debian/lintian-explained.txt")
        reported=$(sed -nE 's/^[EWIPX]: ([^ ]+): ([^ ]+).*/\1: \2/p' "$work/lintian.log" | sort -u)
        unexplained=$(comm -23 <(echo "$reported" | sed '/^$/d') <(echo "$explained" | sort -u))
        if [ -n "$unexplained" ]; then cat "$work/lintian.log"; fail "lintian tags not explained: $unexplained"; fi
        gone=$(comm -13 <(echo "$reported" | sed '/^$/d') <(echo "$explained" | sort -u))
        [ -z "$gone" ] || echo "note: explained lintian tags no longer reported: $gone"
        prefix=$work/root/usr
        # The symbols file names exactly the exports of the packaged library.
        control=$work/control
        dpkg-deb -e "$work"/packages/libcanwire0_*.deb "$control"
        [ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "libcanwire0 still has ldconfig scripts"
        listed=$(sed -nE 's/^ ([A-Za-z_0-9]+)@Base .*/\1/p' "$control/symbols" | sort)
        exported=$(nm -D --defined-only "$work"/root/usr/lib/*/libcanwire.so.0 | awk '{print $3}' | sort)
        [ "$(echo "$listed" | wc -l)" -eq 14 ] || fail "symbols file lists $(echo "$listed" | wc -l) symbols, not 14"
        [ "$listed" = "$exported" ] || fail "symbols file and exports differ: $(diff <(echo "$listed") <(echo "$exported"))"
        # Descriptions as written (quotes included), the licence in every package.
        dpkg-deb -f "$work"/packages/python3-canwire_*.deb Description >"$work/description.txt"
        grep -qF 'can.Bus(interface="canwire")' "$work/description.txt" ||
            fail "python3-canwire's description lost its quotes: $(cat "$work/description.txt")"
        for deb in "$work"/packages/*.deb; do
            package=$(dpkg-deb -f "$deb" Package)
            grep -qx 'License: Expat' "$work/root/usr/share/doc/$package/copyright" || fail "$package: no MIT (Expat) licence"
        done
        # Each package's documents: the README, both changelogs and the licence, and
        # what belongs to it (the manuals and the picture, the tools' READMEs).
        for deb in "$work"/packages/*.deb; do
            package=$(dpkg-deb -f "$deb" Package)
            for file in README.md changelog.gz changelog.Debian.gz copyright; do
                [ -s "$work/root/usr/share/doc/$package/$file" ] || fail "$package: no /usr/share/doc/$package/$file"
            done
            zcat "$work/root/usr/share/doc/$package/changelog.gz" | grep -q '^# Changelog' ||
                fail "$package: changelog.gz is not the project's changelog"
        done
        for file in api.md protocol.md connections.md architecture.svg; do
            [ -s "$work/root/usr/share/doc/libcanwire-dev/docs/$file" ] || fail "libcanwire-dev: no docs/$file"
        done
        for file in README.canwire.md README.canwire-sim.md README.wireshark.md; do
            [ -s "$work/root/usr/share/doc/canwire-tools/$file" ] || fail "canwire-tools: no $file"
        done
        # The manual pages read as manual pages: every section there, and man
        # formats them without a warning.
        for page in canwire canwire-sim; do
            file=$work/root/usr/share/man/man1/$page.1.gz
            [ -s "$file" ] || fail "no manual page $page(1)"
            for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES "EXIT STATUS" "SEE ALSO"; do
                zcat "$file" | grep -q "^\.SH $section\$" || fail "$page(1) has no $section section"
            done
            [ "$page" != canwire ] || zcat "$file" | grep -q '^\.SH FILTERS' || fail "canwire(1) has no FILTERS section"
            MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$file" >"$work/$page.txt" 2>"$work/$page.man.err" ||
                fail "man -l $page.1.gz failed: $(head -3 "$work/$page.man.err")"
            [ ! -s "$work/$page.man.err" ] || fail "man -l $page.1.gz warned: $(head -3 "$work/$page.man.err")"
            grep -q "^SYNOPSIS" "$work/$page.txt" || fail "$page(1) formats without a SYNOPSIS"
        done
        package_version=$(dpkg-deb -f "$work"/packages/libcanwire0_*.deb Version)
        package_version=${package_version%-*}
        ;;
    *) fail "unknown mode" ;;
esac
[ -f "$prefix/include/canwire/canwire.h" ] || fail "no header installed"
[ -f "$prefix/include/canwire/canwire.hpp" ] && [ -f "$prefix/include/canwire/cpp/device.hpp" ] || fail "no C++ headers installed"
# The library's folder: lib/<multiarch> on Debian, lib elsewhere.
libdir=$(dirname "$(find "$prefix/lib" -name libcanwire.so.0 -print -quit)")
[ -d "$libdir" ] && [ "$libdir" != . ] || fail "no libcanwire.so.0 installed"
case "$mode" in
    find_package) package_version=$(sed -nE 's/^set\(PACKAGE_VERSION "([^"]+)"\)/\1/p' \
                                    "$libdir/cmake/canwire/canwire-config-version.cmake") ;;
    pkg-config) package_version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion canwire) ;;
esac
[ -n "${package_version:-}" ] || fail "no package version found"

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
        export PKG_CONFIG_PATH=$libdir/pkgconfig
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
export LD_LIBRARY_PATH=$libdir
# A host target that asks for C++14 is raised to the C++17 the imported target asks for.
case "$mode" in
    find_package|deb) [ "$("$work/consumer/cxx14_host")" = "123#1122" ] ||
                          fail "a C++14 host target did not get C++17 from canwire::canwire" ;;
esac

# One version everywhere: the header's macros, both tools' --version and the
# package's own version (the deb's, the CMake package's or pkg-config's).
cat >"$work/version.c" <<'C'
#include <stdio.h>
#include "canwire/canwire.h"
int main(void) {
    printf("%d.%d.%d %s\n", CANWIRE_VERSION_MAJOR, CANWIRE_VERSION_MINOR, CANWIRE_VERSION_PATCH, CANWIRE_VERSION_STRING);
    return 0;
}
C
cc -std=c99 -Wall -Werror -I"$prefix/include" "$work/version.c" -o "$work/version"
read -r from_numbers from_string <<<"$("$work/version")"
[ "$from_numbers" = "$from_string" ] || fail "header: numbers $from_numbers, string $from_string"
[ "$from_string" = "$package_version" ] || fail "header says $from_string, the package $package_version"
for tool in canwire canwire-sim; do
    line=$("$prefix/bin/$tool" --version) || fail "$tool --version exited non-zero"
    [ "$line" = "$tool $package_version" ] || fail "$tool --version printed '$line', want '$tool $package_version'"
done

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
python=/usr/bin/python3  # Debian's own interpreter, which finds python3-can
if [ -x "$python" ] && "$python" -c "import can" 2>/dev/null; then
    PYTHONPATH=$prefix/lib/python3/dist-packages timeout 30 "$python" - "$port" "$package_version" >"$work/python.log" 2>&1 <<'PY' ||
import sys, can
import canwire
from importlib import metadata
assert canwire.__version__ == sys.argv[2] == metadata.version("canwire"), (canwire.__version__, sys.argv[2])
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
