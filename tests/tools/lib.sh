# Helpers of the tool integration tests: canwire with a time limit, failure
# reports, checks of the output, and clean-up of every process started; the
# simulator helpers (start_sim, stop_sim, wait_for, free_port) are the ones the
# demo uses too, from scripts/lib/sim.sh.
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
