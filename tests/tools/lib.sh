# Helpers of the tool integration tests: canwire with a time limit, failure
# reports, checks of the output, packets built byte for byte (pkt, can, send_hex),
# and clean-up of every process started; the simulator helpers (start_sim,
# stop_sim, wait_for, free_port) are the ones the demo uses too, from
# scripts/lib/sim.sh.
# Sourced by tools_test.sh; expects CANWIRE and CANWIRE_SIM to name the programs.
# Threading: one shell; every background process is recorded and stopped on exit.

set -u
WORK=$(mktemp -d "${TMPDIR:-/tmp}/canwire-tools.XXXXXX")
SIM_DIR=$WORK
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/sim.sh"
BG_PIDS=()

cleanup() {
    local pid
    for pid in "${BG_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${BG_PIDS[@]}"; do
        wait_for 3 eval "! kill -0 $pid 2>/dev/null"
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    stop_sims
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.out "$WORK"/*.err; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
    done
    exit 1
}

# cw ARGS...: canwire with a time limit; stdout and stderr stay separate.
cw() {
    timeout 20 "$CANWIRE" "$@"
}

# count_lines FILE PATTERN: number of lines matching the extended regex.
count_lines() {
    grep -cE "$2" "$1" 2>/dev/null || true
}

# finish: stops the simulators (so that they write their summaries) and fails when
# any program reported a sanitizer finding.
finish() {
    stop_sims
    local files=()
    shopt -s nullglob
    files=("$WORK"/*.out "$WORK"/*.err)
    shopt -u nullglob
    [ ${#files[@]} -eq 0 ] && return 0
    if grep -lE 'ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "${files[@]}"; then
        fail "a sanitizer reported a finding"
    fi
}

expect_eq() {
    [ "$1" = "$2" ] || fail "$3: expected '$2', got '$1'"
}

# pkt TYPE PAYLOAD: a packet as spaced hex with its checksum filled in; the payload is
# hex digits, spaces allowed. Example: pkt 03 00 gives "aa 03 a8 01 00".
pkt() {
    local type=$((16#$1))
    local hex=${2// /}
    local n=$((${#hex} / 2)) sum i
    sum=$((0xAA ^ type ^ n))
    local out=""
    for ((i = 0; i < n; i++)); do
        sum=$((sum ^ 16#${hex:2*i:2}))
        out+=" ${hex:2*i:2}"
    done
    printf 'aa %02x %02x %02x%s' "$type" "$sum" "$n" "$out"
}

# can CHANNEL ID FLAGS DLC DATA [TIMESTAMP]: a CAN packet (all numbers hex; DATA up to
# 8 bytes, padded with zero bytes).
can() {
    local data=${5// /}
    while [ ${#data} -lt 16 ]; do data+="0"; done
    pkt 01 "$(printf '%08x%08x%04x%02x%02x' "$((16#${6:-0}))" "$((16#$2))" "$((16#$3))" "$((16#$1))" "$((16#$4))")$data"
}

# send_hex FD HEX: one write of the spaced hex bytes to descriptor FD.
send_hex() {
    local hex=${2// /} escaped="" i
    for ((i = 0; i < ${#hex}; i += 2)); do escaped+="\\x${hex:i:2}"; done
    printf '%b' "$escaped" >&"$1"
}
