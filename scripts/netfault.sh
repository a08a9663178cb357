#!/usr/bin/env bash
# netfault.sh: the library across a real network with faults. Builds three network
# namespaces for the host and two simulated devices and a fourth holding a bridge
# that joins them (addresses in 10.213.77.0/24, which exists only inside them),
# breaks the bridge with nftables (partitions, random loss), runs netfault-host
# (the library through its C interface) against canwire-sim across it, and prints
# one table row per scenario.
#
# Usage: scripts/netfault.sh [--fast] [--only N]   (root; installs nftables)
#   --fast: the short subset the test command runs (partitions of a few seconds),
#           which also fails when a row misses its generous bound.
# Environment: CANWIRE_NETFAULT_HOST, CANWIRE_SIM (the programs; default: the
# release tree), CANWIRE_NETFAULT_LIB (a directory whose libcanwire.so the host
# uses instead, e.g. to measure an older build), CANWIRE_NETFAULT_VERBOSE=1 (the
# host's link-lost lines under each row), CANWIRE_JOBS.
# Exit status: 0 all rows within bounds (or not --fast), 1 a row out of bounds,
# 77 skipped (not root, no namespaces, no nftables).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
FAST=0
ONLY=""
while [ $# -gt 0 ]; do
    case $1 in
        --fast) FAST=1 ;;
        --only) ONLY=$2; shift ;;
        *) echo "usage: $0 [--fast] [--only N]" >&2; exit 2 ;;
    esac
    shift
done

skip() { echo "netfault: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to build network namespaces"
if ! command -v nft >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then apt-get install -y nftables >/dev/null 2>&1 || true; fi
    command -v nft >/dev/null 2>&1 || skip "nftables (nft) is missing and cannot be installed"
fi

HOST_BIN=${CANWIRE_NETFAULT_HOST:-$ROOT/build/release/tests/netfault/netfault-host}
SIM_BIN=${CANWIRE_SIM:-$ROOT/build/release/tools/sim/canwire-sim}
if [ ! -x "$HOST_BIN" ] || [ ! -x "$SIM_BIN" ]; then
    (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release -j"${CANWIRE_JOBS:-4}" \
        --target netfault-host canwire-sim >/dev/null) || { echo "netfault: build failed" >&2; exit 1; }
fi
LIB_ENV=()
[ -n "${CANWIRE_NETFAULT_LIB:-}" ] && LIB_ENV=(env "LD_LIBRARY_PATH=$CANWIRE_NETFAULT_LIB")

# Unique names, so that parallel runs and leftovers of a killed run never collide.
TAG=$$
NS_H=cwnf-h-$TAG
NS_D=cwnf-d-$TAG
NS_E=cwnf-e-$TAG
NS_B=cwnf-b-$TAG
NET=10.213.77
A_H=$NET.1
A_D=$NET.2
A_E=$NET.3
PORT=4001
WORK=$(mktemp -d /tmp/netfault.XXXXXX)
SIM_PIDS=()

cleanup() {
    local pid
    for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in $(cat "$WORK"/*.pid 2>/dev/null); do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "$NS_H" "$NS_D" "$NS_E" "$NS_B"; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$@"; }

build_net() {
    ip netns add "$NS_B" 2>/dev/null || skip "cannot create network namespaces"
    ip netns add "$NS_H" && ip netns add "$NS_D" && ip netns add "$NS_E" || skip "cannot create network namespaces"
    in_ns "$NS_B" ip link add br0 type bridge || skip "no bridge support"
    in_ns "$NS_B" ip link set br0 up
    local ns addr
    for pair in "h:$NS_H:$A_H" "d:$NS_D:$A_D" "e:$NS_E:$A_E"; do
        IFS=: read -r short ns addr <<<"$pair"
        ip link add "nf$short$TAG" type veth peer name "nb$short$TAG" || skip "no veth support"
        ip link set "nf$short$TAG" netns "$ns"
        ip link set "nb$short$TAG" netns "$NS_B"
        in_ns "$ns" ip link set "nf$short$TAG" name eth0
        in_ns "$ns" ip addr add "$addr/24" dev eth0
        in_ns "$ns" ip link set eth0 up
        in_ns "$ns" ip link set lo up
        in_ns "$NS_B" ip link set "nb$short$TAG" master br0
        in_ns "$NS_B" ip link set "nb$short$TAG" up
    done
    in_ns "$NS_B" nft add table bridge cwnf || skip "nftables cannot filter a bridge here"
    in_ns "$NS_B" nft add chain bridge cwnf faults '{ type filter hook forward priority 0; policy accept; }' ||
        skip "nftables cannot filter a bridge here"
}

# Commands netfault-host runs at the fault and the heal (inside its own namespace;
# `ip netns exec` reaches the bridge's from there).
NFT="ip netns exec $NS_B nft"
partition_cmd() { echo "$NFT add rule bridge cwnf faults ip saddr $1 drop; $NFT add rule bridge cwnf faults ip daddr $1 drop"; }
loss_cmd() { echo "$NFT add rule bridge cwnf faults meta l4proto tcp numgen random mod 100 '<' $1 drop"; }
HEAL_CMD="$NFT flush chain bridge cwnf faults"

# start_sim NS NAME ARGS...: canwire-sim in namespace NS; its pid in $WORK/NAME.pid.
start_sim() {
    local ns=$1 name=$2
    shift 2
    # Not through in_ns: a backgrounded function runs in a subshell, whose pid is not
    # the simulator's; `ip netns exec` itself execs the program, keeping its pid.
    ip netns exec "$ns" "$SIM_BIN" "$@" >"$WORK/$name.out" 2>&1 &
    echo $! >"$WORK/$name.pid"
    SIM_PIDS+=("$!")
}
stop_sims() {
    local f
    for f in "$WORK"/*.pid; do
        [ -e "$f" ] || continue
        kill "$(cat "$f")" 2>/dev/null
        rm -f "$f"
    done
    wait 2>/dev/null
    SIM_PIDS=()
    $HEAL_CMD
}
wait_listening() {  # NS PORT: until something listens there (10 s)
    local i
    for i in $(seq 1 200); do
        in_ns "$1" ss -ltn 2>/dev/null | grep -q ":$2 " && return 0
        sleep 0.05
    done
    return 1
}

ROWS="$WORK/rows"
: >"$ROWS"
FAILED=0
# run N LABEL MODE ARGS... ; then checks of the fast subset as `check` calls.
run_host() {
    in_ns "$NS_H" "${LIB_ENV[@]}" "$HOST_BIN" "$@" 2>"$WORK/host.err" | tee -a "$ROWS"
    [ "${CANWIRE_NETFAULT_VERBOSE:-0}" = 1 ] && sed 's/^/    /' "$WORK/host.err"
    return 0
}
want() {  # N COLUMN OP LIMIT: the fast subset's bound on a column of the last row
    [ "$FAST" = 1 ] || return 0
    local label=$1 col=$2 op=$3 limit=$4 value
    value=$(tail -1 "$ROWS" | awk -F'|' -v c="$col" '{gsub(/ s|^ +| +$/, "", $c); print $c}')
    if [ "$value" = never ] || ! awk -v v="$value" -v l="$limit" "BEGIN{exit !(v $op l)}"; then
        echo "netfault: $label: column $col is $value, wanted $op $limit" >&2
        sed 's/^/    /' "$WORK/host.err" >&2
        FAILED=1
    fi
}
want_never() {  # N COLUMN: the fast subset wants "never" there (no false alarm)
    [ "$FAST" = 1 ] || return 0
    local value
    value=$(tail -1 "$ROWS" | awk -F'|' -v c="$2" '{gsub(/^ +| +$/, "", $c); print $c}')
    if [ "$value" != never ]; then
        echo "netfault: $1: column $2 is $value, wanted never" >&2
        sed 's/^/    /' "$WORK/host.err" >&2
        FAILED=1
    fi
}
want_counted() {  # N: every frame the host saw lost was counted by the library (a frame of slack)
    [ "$FAST" = 1 ] || return 0
    local lost counted
    lost=$(tail -1 "$ROWS" | awk -F'|' '{gsub(/ /, "", $5); print $5}')
    counted=$(tail -1 "$ROWS" | awk -F'|' '{gsub(/ /, "", $6); print $6}')
    if ! [ "$counted" -ge 0 ] 2>/dev/null || [ "$lost" -gt $((counted + 1)) ]; then
        echo "netfault: $1: $lost frames lost, $counted counted" >&2
        FAILED=1
    fi
}
selected() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }

client_rig() { stop_sims; start_sim "$NS_D" dev1 --listen "$A_D:$PORT" "$@"; wait_listening "$NS_D" "$PORT" || { echo "sim did not listen" >&2; exit 1; }; }
server_rig() {
    stop_sims
    start_sim "$NS_D" dev1 --connect "$A_H:$PORT" --devices 1
    start_sim "$NS_E" dev2 --connect "$A_H:$PORT" --devices 1
}

build_net
if [ "$FAST" = 1 ]; then
    P1=6000 P4=12000 P5=6000 P6=6000 P7=8000 LOSS_MS=8000
else
    P1=30000 P4=120000 P5=60000 P6=10000 P7=30000 LOSS_MS=30000
fi

printf '%-34s | %9s | %11s | %6s | %6s | %7s | %7s | %5s | %8s | %8s | %8s\n' scenario "detected" "reconnected" \
    sent lost counted latest "order" "max gap" "start" "transmit"
printf '%s\n' "-----------------------------------+-----------+-------------+--------+--------+---------+---------+-------+----------+----------+---------"
if selected 1; then
    client_rig
    run_host --mode client --ip "$A_D" --port $PORT --rate 1000 --fault-at-ms 3000 --heal-at-ms $((3000 + P1)) \
        --duration-ms $((3000 + P1 + 8000)) --fault-cmd "$(partition_cmd "$A_D")" --heal-cmd "$HEAL_CMD" \
        --label "1 partition $((P1 / 1000)) s, 1000/s"
    want 1 2 "<=" 8; want 1 3 "<=" 5; want 1 8 "==" 0; want_counted 1
fi
if selected 2 && [ "$FAST" = 0 ]; then
    client_rig
    run_host --mode client --ip "$A_D" --port $PORT --rate 100 --fault-at-ms 3000 --heal-at-ms 23000 \
        --duration-ms 33000 --fault-cmd "$(partition_cmd "$A_D")" --heal-cmd "$HEAL_CMD" --label "2 partition 20 s, 100/s"
fi
if selected 3 && [ "$FAST" = 0 ]; then
    client_rig --no-echo
    run_host --mode client --ip "$A_D" --port $PORT --rate 100 --fault-at-ms 3000 --heal-at-ms 33000 \
        --duration-ms 75000 --fault-cmd "$(partition_cmd "$A_D")" --heal-cmd "$HEAL_CMD" \
        --label "3 partition 30 s, device silent"
fi
if selected 4; then
    client_rig
    run_host --mode client --ip "$A_D" --port $PORT --rate 0 --rate-after-heal 1000 --fault-at-ms 3000 \
        --heal-at-ms $((3000 + P4)) --duration-ms $((3000 + P4 + 8000)) --fault-cmd "$(partition_cmd "$A_D")" \
        --heal-cmd "$HEAL_CMD" --label "4 partition $((P4 / 1000)) s, heartbeat only"
    want 4 2 "<=" 12; want 4 3 "<=" 5
fi
if selected 5; then
    client_rig
    CUT="$(partition_cmd "$A_D"); kill \$(cat $WORK/dev1.pid)"
    BACK="ip netns exec $NS_D $SIM_BIN --listen $A_D:$PORT >$WORK/dev1b.out 2>&1 & echo \$! >$WORK/dev1b.pid; sleep 0.3; $HEAL_CMD"
    run_host --mode client --ip "$A_D" --port $PORT --rate 0 --fault-at-ms 3000 --heal-at-ms $((3000 + P5)) \
        --duration-ms $((3000 + P5 + 8000)) --fault-cmd "$CUT" --heal-cmd "$BACK" \
        --label "5 device power cut $((P5 / 1000)) s, idle"
    want 5 3 "<=" 5
fi
if selected 6; then
    client_rig
    run_host --mode client --ip "$A_D" --port $PORT --rate 1000 --fault-at-ms 0 --heal-at-ms "$P6" \
        --duration-ms $((P6 + 6000)) --fault-cmd "$(partition_cmd "$A_D")" --heal-cmd "$HEAL_CMD" \
        --label "6 VCI_StartCAN in partition $((P6 / 1000)) s"
    want 6 10 "<=" 8; want 6 3 "<=" 5
fi
if selected 7; then
    server_rig
    run_host --mode server --port $PORT --rate 1000 --fault-at-ms 4000 --heal-at-ms $((4000 + P7)) \
        --duration-ms $((4000 + P7 + 8000)) --fault-cmd "$(partition_cmd "$A_E")" --heal-cmd "$HEAL_CMD" \
        --label "7 server, 1 of 2 partitioned $((P7 / 1000)) s"
    want 7 2 "<=" 12; want 7 9 "<=" 3; want 7 11 "<=" 3
fi
if selected 8; then
    for loss in 1 5 20; do
        [ "$FAST" = 1 ] && [ "$loss" != 5 ] && continue
        client_rig
        run_host --mode client --ip "$A_D" --port $PORT --rate 1000 --fault-at-ms 1000 --heal-at-ms $((1000 + LOSS_MS)) \
            --duration-ms $((3000 + LOSS_MS)) --fault-cmd "$(loss_cmd $loss)" --heal-cmd "$HEAL_CMD" \
            --label "8 loss $loss % for $((LOSS_MS / 1000)) s"
        if [ "$loss" = 5 ]; then want_never 8 2; want 8 5 "==" 0; want 8 8 "==" 0; fi
    done
fi
echo "columns: detected = fault start to the connection given up; reconnected = heal to connected again;"
echo "  lost = reported sent, never echoed; counted = the library's frames lost (link status);"
echo "  latest = longest send-to-echo time; order = echoes out of order; max gap = longest time without"
echo "  an echo after the fault; start = the first VCI_StartCAN; transmit = the longest VCI_Transmit."
exit "$FAILED"
