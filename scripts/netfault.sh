#!/usr/bin/env bash
# netfault.sh: the library across a real network with faults. Builds three network
# namespaces for the host and two simulated devices and a fourth holding a bridge
# that joins them (addresses in 10.213.77.0/24, which exists only inside them),
# breaks the bridge with nftables (partitions, random loss), runs netfault-host
# (the library through its C interface) against canwire-sim across it, and prints
# one table row per scenario. The delay rows run on a second path of their own:
# two more namespaces, each with a tap interface of a vde switch, the switches
# joined by wirefilter, which holds every Ethernet frame for the delay in each
# direction (tc's netem is not in every kernel).
#
# Usage: scripts/netfault.sh [--fast] [--only N]   (root; installs nftables, vde2)
#   --fast: the short subset the test command runs (partitions of a few seconds),
#           which also fails when a row misses its generous bound.
# Environment: CANWIRE_NETFAULT_HOST, CANWIRE_SIM (the programs; default: the
# release tree), CANWIRE_NETFAULT_LIB (a directory whose libcanwire.so the host
# uses instead, e.g. to measure an older build), CANWIRE_NETFAULT_VERBOSE=1 (the
# host's link-lost lines under each row), CANWIRE_JOBS.
# Exit status: 0 all rows within bounds (or not --fast), 1 a row out of bounds,
# 77 skipped (not root, no namespaces, no nftables). Without vde (or a tap device)
# only the delay rows are skipped, with one line saying so.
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
NS_HV=cwnf-hv-$TAG
NS_DV=cwnf-dv-$TAG
NET=10.213.77
A_H=$NET.1
A_D=$NET.2
A_E=$NET.3
A_HV=$NET.11
A_DV=$NET.12
PORT=4001
WORK=$(mktemp -d /tmp/netfault.XXXXXX)
SIM_PIDS=()

cleanup() {
    local pid
    for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in $(cat "$WORK"/*.pid "$WORK"/*.vpid 2>/dev/null); do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    for ns in "$NS_H" "$NS_D" "$NS_E" "$NS_B" "$NS_HV" "$NS_DV"; do ip netns del "$ns" 2>/dev/null; done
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

# The delay path: NS_HV (A_HV) and NS_DV (A_DV), each holding the tap interface
# of its own vde switch (a daemon started in that namespace); wirefilter plugs into
# both switches' sockets and forwards between them. The daemons' pid files end in
# .vpid, so that stop_sims leaves them alone; the sockets live in $WORK.
DELAY_PATH=""  # "": not tried yet; ok; or why it cannot work
wait_for() {  # SECONDS COMMAND...: until the command succeeds
    local i
    for i in $(seq 1 $(($1 * 20))); do
        "${@:2}" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
build_delay_path() {
    if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
        if command -v apt-get >/dev/null 2>&1; then
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends vde2 >/dev/null 2>&1 ||
                { apt-get update -qq >/dev/null 2>&1 &&
                  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends vde2 >/dev/null 2>&1; }
        fi
        if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
            DELAY_PATH="vde2 (vde_switch, wirefilter) is missing and cannot be installed"; return 1
        fi
    fi
    [ -c /dev/net/tun ] || { DELAY_PATH="no /dev/net/tun for tap interfaces"; return 1; }
    ip netns add "$NS_HV" && ip netns add "$NS_DV" || { DELAY_PATH="cannot create its namespaces"; return 1; }
    local ns addr name
    for pair in "hv:$NS_HV:$A_HV" "dv:$NS_DV:$A_DV"; do
        IFS=: read -r name ns addr <<<"$pair"
        ip netns exec "$ns" vde_switch --tap tap0 --sock "$WORK/$name.sw" --daemon --pidfile "$WORK/$name.vpid" \
            >/dev/null 2>&1 && wait_for 5 test -s "$WORK/$name.vpid" && wait_for 5 in_ns "$ns" ip link show tap0 \
            >/dev/null || { DELAY_PATH="vde_switch cannot make a tap interface here"; return 1; }
        in_ns "$ns" ip addr add "$addr/24" dev tap0
        in_ns "$ns" ip link set tap0 up
        in_ns "$ns" ip link set lo up
    done
    DELAY_PATH=ok
}
# set_delay SPEC: a new wirefilter between the switches, delaying each direction by
# SPEC milliseconds: "100", or "50+10" for 40 to 60 ms drawn for each frame. With a
# variation, frames may overtake each other (-N), as under netem's jitter: kept in
# order, each would wait for the slowest before it, and at 1,000 frames/s the delay
# would stay near 58 ms (a round trip of 112-114 ms, varying by 1-2 ms).
set_delay() {
    local order=()
    [ "${1#*+}" != "$1" ] && order=(-N)
    [ -e "$WORK/wf.vpid" ] && kill "$(cat "$WORK/wf.vpid")" 2>/dev/null
    rm -f "$WORK/wf.vpid"
    wirefilter "${order[@]}" -v "$WORK/hv.sw:$WORK/dv.sw" -d "$1" --daemon --pidfile "$WORK/wf.vpid" \
        </dev/null >/dev/null 2>&1 && wait_for 5 test -s "$WORK/wf.vpid"
}
# The round trip the host's kernel measures on its connection to the device, read
# while a row runs: ss's smoothed rtt, its variation and the least seen, in ms
# ("96.8 3.3 79.5").
sample_rtt() {
    in_ns "$NS_HV" ss -tni state established dst "$A_DV" 2>/dev/null |
        sed -n 's/.* rtt:\([0-9.]*\)\/\([0-9.]*\) .* minrtt:\([0-9.]*\).*/\1 \2 \3/p' | head -1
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
run_host() {  # the host in NS_H, or in $HOST_NS
    in_ns "${HOST_NS:-$NS_H}" "${LIB_ENV[@]}" "$HOST_BIN" "$@" 2>"$WORK/host.err" | tee -a "$ROWS"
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
    P1=6000 P4=12000 P5=6000 P6=6000 P7=8000 LOSS_MS=8000 DELAY_MS=7000
else
    P1=30000 P4=120000 P5=60000 P6=10000 P7=30000 LOSS_MS=30000 DELAY_MS=30000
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
    # Delay from the first byte on, each direction (so the round trip is twice it):
    # nothing may be given up, lost or reordered; the latest echo comes a round trip
    # late or more. MODE:WIREFILTER DELAY:LABEL; the fast subset runs the first.
    for row in "client:50+10:50 ± 10 ms" "client:100:100 ms" "server:100:100 ms"; do
        IFS=: read -r mode delay text <<<"$row"
        [ "$FAST" = 1 ] && [ "$delay" != 50+10 ] && continue
        [ -z "$DELAY_PATH" ] && build_delay_path
        if [ "$DELAY_PATH" != ok ]; then echo "netfault: delay rows skipped: $DELAY_PATH"; break; fi
        stop_sims
        set_delay "$delay" || { echo "netfault: delay rows skipped: wirefilter did not start"; break; }
        if [ "$mode" = client ]; then
            start_sim "$NS_DV" dev1 --listen "$A_DV:$PORT"
            wait_listening "$NS_DV" "$PORT" || { echo "sim did not listen" >&2; exit 1; }
            label="8 delay $text, $((DELAY_MS / 1000)) s"
        else
            start_sim "$NS_DV" dev1 --connect "$A_HV:$PORT" --devices 1
            label="8 server, delay $text, $((DELAY_MS / 1000)) s"
        fi
        rm -f "$WORK/rtt"
        (sleep $((DELAY_MS / 2000)); sample_rtt >"$WORK/rtt") &
        sampler=$!
        HOST_NS=$NS_HV run_host --mode "$mode" --ip "$A_DV" --port $PORT --rate 1000 --fault-at-ms 0 \
            --duration-ms "$DELAY_MS" --label "$label"
        wait "$sampler"
        rtt="" rttvar="" rttmin=""
        [ -s "$WORK/rtt" ] && read -r rtt rttvar rttmin <"$WORK/rtt"
        if [ -n "${rtt:-}" ]; then
            echo "    round trip the host's kernel measured mid-row: $rtt ms (variation $rttvar, least $rttmin)"
        else
            echo "    round trip the host's kernel measured mid-row: none (no connection then)"
        fi
        base=${delay%%+*} jitter=0
        [ "$delay" != "$base" ] && jitter=${delay#*+}
        least=$((2 * (base - jitter)))
        want_never 8 2; want 8 5 "==" 0; want 8 8 "==" 0
        if [ "$FAST" = 1 ] && ! awk -v r="${rtt:-0}" -v l="$least" 'BEGIN{exit !(r >= l)}'; then
            echo "netfault: 8: the delay path did not delay (round trip ${rtt:-unknown} ms, wanted >= $least)" >&2
            FAILED=1
        fi
    done
fi
echo "columns: detected = fault start to the connection given up; reconnected = heal to connected again;"
echo "  lost = reported sent, never echoed; counted = the library's frames lost (link status);"
echo "  latest = longest send-to-echo time; order = echoes out of order; max gap = longest time without"
echo "  an echo after the fault; start = the first VCI_StartCAN; transmit = the longest VCI_Transmit."
exit "$FAILED"
