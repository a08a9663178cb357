# Helpers of the tool integration tests: start canwire-sim on a free port, run
# canwire with a time limit, bounded waits, and clean-up of every process started.
# Sourced by tools_test.sh; expects CANWIRE and CANWIRE_SIM to name the programs.
# Threading: one shell; every background process is recorded and stopped on exit.

set -u
WORK=$(mktemp -d "${TMPDIR:-/tmp}/canwire-tools.XXXXXX")
SIM_PIDS=()
BG_PIDS=()

cleanup() {
    local pid i
    for pid in "${BG_PIDS[@]}" "${SIM_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${BG_PIDS[@]}" "${SIM_PIDS[@]}"; do
        for i in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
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

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds.
wait_for() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
    return 0
}

# start_sim NAME ARGS...: canwire-sim --listen 0 in the background; sets SIM_PORT
# and SIM_PID, output in $WORK/NAME.out.
start_sim() {
    local name=$1
    shift
    rm -f "$WORK/$name.port"
    "$CANWIRE_SIM" --listen 0 --port-file "$WORK/$name.port" "$@" >"$WORK/$name.out" 2>&1 &
    SIM_PID=$!
    SIM_PIDS+=("$SIM_PID")
    wait_for 10 test -s "$WORK/$name.port" || fail "canwire-sim did not write its port"
    SIM_PORT=$(cat "$WORK/$name.port")
}

# start_sim_connect NAME ARGS...: canwire-sim in the connecting role.
start_sim_connect() {
    local name=$1
    shift
    "$CANWIRE_SIM" "$@" >"$WORK/$name.out" 2>&1 &
    SIM_PID=$!
    SIM_PIDS+=("$SIM_PID")
}

# stop_sim PID: Ctrl-C, then wait (bounded) so that the summary line is written.
stop_sim() {
    local pid=$1
    kill -INT "$pid" 2>/dev/null
    local i
    for i in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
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
    local pid
    for pid in "${SIM_PIDS[@]}"; do stop_sim "$pid"; done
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
