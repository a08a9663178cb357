#!/bin/sh
# Runs one Windows program under wine64 in a private prefix: the emulator that
# CTest and GoogleTest discovery put in front of every test executable.
# Threading: many copies run at once (ctest -j); the prefix is created under a lock.
# Usage: wine-run.sh PREFIX_DIR PROGRAM.exe [ARGS...]
set -eu
prefix=$1
shift

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || wine=$(command -v wine || true)
if [ -z "$wine" ]; then
    echo "wine-run.sh: wine64 not found (apt-get install wine wine64)" >&2
    exit 127
fi

mkdir -p "$prefix"
WINEPREFIX=$(cd "$prefix" && pwd)
WINEDEBUG=-all
# No mono or gecko installer dialogs: no test needs .NET or HTML.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY

# The first program to arrive sets the prefix up; the others wait for it.
if [ ! -f "$WINEPREFIX/.canwire-ready" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.canwire-ready" ]; then
            "$wine" wineboot --init >/dev/null 2>&1 || true
            wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
            "$wineserver" -w || true
            touch "$WINEPREFIX/.canwire-ready"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

# The C runtime writes CR LF; GoogleTest's discovery in CMake splits names on LF
# alone, so the test list loses its CRs (the exit status is kept).
for arg in "$@"; do
    if [ "$arg" = "--gtest_list_tests" ]; then
        listing=$(mktemp)
        status=0
        "$wine" "$@" >"$listing" || status=$?
        tr -d '\r' <"$listing"
        rm -f "$listing"
        exit "$status"
    fi
done
exec "$wine" "$@"
