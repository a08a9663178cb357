#!/bin/sh
# Runs one Windows program under wine64 in a private prefix: the emulator that
# CTest and GoogleTest discovery put in front of every test executable.
# Threading: many copies run at once (ctest -j); set-up of the prefix and of its
# wineserver happens under a lock, once.
# Usage: wine-run.sh PREFIX_DIR PROGRAM.exe [ARGS...]
set -eu
prefix=$1
shift

wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || wine=$(command -v wine || true)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
if [ -z "$wine" ] || [ ! -x "$wineserver" ]; then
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

# A wineserver that outlives each program by a minute keeps start-up quick. When
# one has to be started, wine's own system processes start with it, and they would
# inherit this program's output pipe and hold it open after the program ends (a
# test runner reading the pipe then waits for them). So they are started first, by
# a program with no pipe of ours, and the prefix is created on first use. Nothing
# started here may keep the lock's descriptor (9), or the lock would live on in it.
(
    flock 9
    started=0
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&- && started=1
    if [ ! -f "$WINEPREFIX/.canwire-ready" ]; then
        "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
        touch "$WINEPREFIX/.canwire-ready"
    elif [ "$started" -eq 1 ]; then
        "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX.lock"

# The program's output is kept until it ends, stdout and stderr apart, so that:
# - a test list loses its CRs (the C runtime writes CR LF; GoogleTest's discovery
#   in CMake splits names on LF alone), the exit status kept;
# - a run that wine gave up before the program started is started once more. Once
#   in some hundred runs on a busy machine that happened: a failure within 20 ms
#   and no output at all, where wine alone needs some 140 ms to start a program.
#   Such a run (a failure, no output, under 100 ms) is retried once, and says so;
#   anything the program itself printed or took longer for stands as it is.
listing=0
for arg in "$@"; do
    [ "$arg" = "--gtest_list_tests" ] && listing=1
done
out=$(mktemp)
err=$(mktemp)
run() {
    status=0
    "$wine" "$@" >"$out" 2>"$err" || status=$?
}
start=$(date +%s%N)
run "$@"
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ] && [ "$elapsed" -lt 100 ]; then
    echo "wine-run.sh: wine ended at once (status $status, ${elapsed} ms, no output); starting it again" >&2
    run "$@"
fi
if [ "$listing" = 1 ]; then tr -d '\r' <"$out"; else cat "$out"; fi
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
