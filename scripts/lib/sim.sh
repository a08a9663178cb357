# sim.sh: shell helpers for scripts that run canwire-sim (the demo and the tool
# tests): start it on a free port or towards one, stop it so that it prints its
# summary, wait for something with a time limit, and pick a free port.
# Sourced; expects CANWIRE_SIM (the program) and SIM_DIR (a directory of its own
# for port files and output) to be set before the first call. Safe under set -e.
# Threading: one shell; every simulator started is recorded in SIM_PIDS, and
# stop_sims stops them all (call it from the script's exit trap).

SIM_PIDS=()

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; status
# 1 when SECONDS pass first.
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

# start_sim NAME ARGS...: canwire-sim --listen 0 ARGS in the background, output in
# $SIM_DIR/NAME.out; sets SIM_PORT and SIM_PID. When no port is written within
# 10 s, prints the simulator's output and exits the script with status 1.
start_sim() {
    local name=$1
    shift
    rm -f "$SIM_DIR/$name.port"
    "$CANWIRE_SIM" --listen 0 --port-file "$SIM_DIR/$name.port" "$@" >"$SIM_DIR/$name.out" 2>&1 &
    SIM_PID=$!
    SIM_PIDS+=("$SIM_PID")
    if ! wait_for 10 test -s "$SIM_DIR/$name.port"; then
        cat "$SIM_DIR/$name.out" >&2
        echo "error: canwire-sim did not write its port" >&2
        exit 1
    fi
    SIM_PORT=$(cat "$SIM_DIR/$name.port")
}

# start_sim_connect NAME ARGS...: canwire-sim in the connecting role (ARGS hold
# --connect HOST:PORT) in the background, output in $SIM_DIR/NAME.out; sets SIM_PID.
start_sim_connect() {
    local name=$1
    shift
    "$CANWIRE_SIM" "$@" >"$SIM_DIR/$name.out" 2>&1 &
    SIM_PID=$!
    SIM_PIDS+=("$SIM_PID")
}

# stop_sim PID: Ctrl-C (the simulator then writes its summary line), a wait of at
# most 5 s, then KILL if it still runs.
stop_sim() {
    local pid=$1
    kill -INT "$pid" 2>/dev/null || true
    wait_for 5 eval "! kill -0 $pid 2>/dev/null" || true
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# stop_sims: stop_sim for every simulator started.
stop_sims() {
    local pid
    for pid in "${SIM_PIDS[@]}"; do stop_sim "$pid"; done
    SIM_PIDS=()
}

# free_port: prints a port that was free a moment ago (what canwire-sim got for
# --listen 0), for a program that must be told its port before it binds it.
free_port() {
    rm -f "$SIM_DIR/free.port"
    "$CANWIRE_SIM" --listen 0 --port-file "$SIM_DIR/free.port" --duration 0.05 >/dev/null 2>&1 || true
    cat "$SIM_DIR/free.port"
}
