#!/usr/bin/env bash
# demo.sh: builds the simulated device program (canwire-sim) and the host tool
# (canwire), then shows them working together on this machine, no hardware needed:
# board information, frames sent and echoed back, error events, and a burst with
# the rate reached. Ends by itself within about 15 seconds (after the build) and
# stops every process it started.
# Threading: one shell; the simulators (scripts/lib/sim.sh) and the background
# dump are recorded and stopped by the exit trap.
# Usage: bash scripts/demo.sh     (env: CANWIRE_BUILD_DIR, JOBS)
# It builds in build/release, the release preset's tree, which the README's
# sections on the tools, Python, C++ and the examples use as well (configuring it
# needs GoogleTest and Google Benchmark, as `cmake --preset release` does);
# CANWIRE_BUILD_DIR=DIR builds a tree of its own there instead, without the tests.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/scripts/deps.sh"
. "$ROOT/scripts/lib/sim.sh"
BUILD=${CANWIRE_BUILD_DIR:-$ROOT/build/release}
JOBS=${JOBS:-$(build_jobs)}

# --- what the build needs --------------------------------------------------------
missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v timeout >/dev/null 2>&1 || missing+=(coreutils)
[ ${#missing[@]} -eq 0 ] || require_packages "${missing[@]}"
[ -n "${CANWIRE_BUILD_DIR:-}" ] || require_packages libgtest-dev libgmock-dev libbenchmark-dev

# --- build the two programs (and the library they load) ------------------------------
echo "== building canwire-sim and canwire in $BUILD"
mkdir -p "$BUILD"
LOG=$BUILD/demo-build.log
configure() {
    if [ -n "${CANWIRE_BUILD_DIR:-}" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANWIRE_BUILD_TESTS=OFF
    else
        (cd "$ROOT" && cmake --preset release)
    fi
}
if ! { configure && cmake --build "$BUILD" -j "$JOBS" --target canwire-sim canwire-cli; } >"$LOG" 2>&1; then
    tail -n 30 "$LOG" >&2
    echo "error: the build failed (whole log: $LOG)" >&2
    exit 1
fi
CANWIRE_SIM=$BUILD/tools/sim/canwire-sim
CW=$BUILD/tools/cli/canwire
# The commands shown are the ones run, with the programs' paths as this shell
# reaches them (they are not on PATH).
shown_path() { case $1 in "$PWD"/*) echo "${1#"$PWD"/}" ;; *) echo "$1" ;; esac; }
CW_SHOWN=$(shown_path "$CW")
SIM_SHOWN=$(shown_path "$CANWIRE_SIM")

# --- processes of the demo, stopped on every exit ----------------------------------
SIM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/canwire-demo.XXXXXX")
DUMP=
cleanup() {
    if [ -n "$DUMP" ]; then kill "$DUMP" 2>/dev/null || true; wait "$DUMP" 2>/dev/null || true; fi
    stop_sims
    rm -rf "$SIM_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }
indent() { sed 's/^/    /'; }

# --- 1. the simulated device ---------------------------------------------------------
step "1. a simulated 4-channel device on a free port (type 47, every tool's default)"
start_sim device -v --serial-text CW-SIM-0001
PORT=$SIM_PORT
show "$SIM_SHOWN --listen 0 --serial-text CW-SIM-0001 -v"
echo "    listening on 127.0.0.1:$PORT"

# --- 2. board information ---------------------------------------------------------------
step "2. board information read through the library"
show "$CW_SHOWN info --port $PORT"
timeout 10 "$CW" info --port "$PORT" | indent

# --- 3. send and dump -----------------------------------------------------------------
step "3. frames sent with 'canwire send' come back through 'canwire dump'"
show "$CW_SHOWN dump --port $PORT -n 4 &"
timeout 10 "$CW" dump --port "$PORT" -n 4 -T 5000 >"$SIM_DIR/dump.out" &
DUMP=$!
wait_for 5 grep -q "connection 2 open" "$SIM_DIR/device.out" || { echo "error: dump did not connect" >&2; exit 1; }
sleep 0.2
show "$CW_SHOWN send --port $PORT 123#1122 12345678#DEADBEEF 321#R 7FF#0102030405060708"
timeout 10 "$CW" send --port "$PORT" 123#1122 12345678#DEADBEEF 321#R 7FF#0102030405060708
wait "$DUMP" || true
DUMP=
indent <"$SIM_DIR/dump.out"
show "$CW_SHOWN send --port $PORT -e -L 1FFFFFFF#CAFE      (-e prints the echo, -L as a candump log line)"
timeout 10 "$CW" send --port "$PORT" -e -L 1FFFFFFF#CAFE | indent

# --- 4. error events ----------------------------------------------------------------
step "4. error events, a marker and a device report injected by the simulator"
start_sim events --error e1:04:7f:80 --error e2 --error e4 --marker --report
PORT=$SIM_PORT
show "$SIM_SHOWN --listen 0 --error e1:04:7f:80 --error e2 --error e4 --marker --report"
show "$CW_SHOWN dump --port $PORT -T 800"
timeout 10 "$CW" dump --port "$PORT" -T 800 | indent

# --- 5. a burst -------------------------------------------------------------------
step "5. a burst: 200000 frames from the simulator as fast as it can"
start_sim burst --rate 0 --count 200000 --channels 0 --id i --data i
PORT=$SIM_PORT
BURST=$SIM_PID
show "$SIM_SHOWN --listen 0 --rate 0 --count 200000 --channels 0"
show "$CW_SHOWN dump --port $PORT -n 200000 --quiet --stats"
timeout 10 "$CW" dump --port "$PORT" -n 200000 --quiet --stats -T 5000 2>&1 | indent
wait_for 3 eval "! kill -0 $BURST 2>/dev/null" || true
grep 'generated' "$SIM_DIR/burst.out" | sed 's/^canwire-sim: /simulator: /' | indent || true

# --- the end --------------------------------------------------------------------------
step "done; the simulated devices' summaries:"
stop_sims
for name in device events; do
    { grep ' received ' "$SIM_DIR/$name.out" || true; } | tail -n 1 | sed 's/^canwire-sim: /simulator: /' | indent
done
