#!/usr/bin/env bash
# canwire bridge against canwire-sim --link 0,1 inside a kernel with SocketCAN (run
# by scripts/vm-test.sh, which creates vcan0 and vcan1): vcan0 is channel 0 and
# vcan1 channel 1, so a frame sent on one interface crosses the device's bus and
# comes out on the other. Each case checks what SocketCAN programs see: can-utils,
# kernel ISO-TP, python-can's socketcan bus, tshark.
# Usage: bridge_test.sh all|CASE CANWIRE CANWIRE_SIM [CASE...]   ("all" runs every
#        case, or those named after it, each in a process of its own, and fails
#        when any failed)
# Threading: one shell per case; lib.sh stops every process it started.
set -u
case_name=$1
CANWIRE=$2
CANWIRE_SIM=$3
cases="bad_input frames_both_ways error_frames bursts full_rate isotp python_can tshark reconnect create server_mode
       interface_gone"
shift 3
[ $# -gt 0 ] && cases="$*"
for program in "$CANWIRE" "$CANWIRE_SIM"; do
    [ -x "$program" ] || { echo "bridge_test.sh: '$program' is not a program" >&2; exit 1; }
done

if [ "$case_name" = all ]; then
    passed=0
    failed=0
    failed_names=
    for c in $cases; do
        start=$(date +%s)
        if bash "$0" "$c" "$CANWIRE" "$CANWIRE_SIM"; then
            echo "ok   $c ($(( $(date +%s) - start )) s)"
            passed=$((passed + 1))
        else
            echo "FAIL $c ($(( $(date +%s) - start )) s)"
            failed=$((failed + 1))
            failed_names="$failed_names $c"
        fi
    done
    echo "bridge: $passed passed, $failed failed${failed_names:+ (failed:$failed_names)}"
    [ "$failed" -eq 0 ]
    exit
fi

. "$(dirname "$0")/lib.sh"
export CANWIRE CANWIRE_SIM

# start_bridge NAME ARGS...: canwire bridge ARGS in the background (stderr in
# $WORK/NAME.err), once it says that its pairs are joined; sets BRIDGE_PID.
start_bridge() {
    local name=$1
    shift
    "$CANWIRE" bridge "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    BRIDGE_PID=$!
    BG_PIDS+=("$BRIDGE_PID")
    wait_for 30 grep -q "joined to the device" "$WORK/$name.err" || fail "the bridge did not start"
}

# stop_bridge [SIGNAL]: stops the bridge (INT by default) and checks that it ended
# on its own with status 0 and printed its summary.
stop_bridge() {
    kill "-${1:-INT}" "$BRIDGE_PID"
    wait_for 10 eval "! kill -0 $BRIDGE_PID 2>/dev/null" || fail "the bridge did not stop at SIG${1:-INT}"
    wait "$BRIDGE_PID"
    local status=$?
    expect_eq "$status" 0 "the bridge's exit status after SIG${1:-INT}"
}

# capture NAME IFACE [candump options]: candump -L on IFACE into $WORK/NAME.log;
# sets CAPTURE_PID. The large receive buffer keeps full-speed bursts whole.
capture() {
    local name=$1 iface=$2
    shift 2
    candump -L -r 8388608 "$@" "$iface" >"$WORK/$name.log" 2>"$WORK/$name.capture.err" &
    CAPTURE_PID=$!
    BG_PIDS+=("$CAPTURE_PID")
}

# The probe frame of settle: an extended identifier that no cangen run here makes.
PROBE=1F0AA0AA#5052

# frames LOG: the ID#DATA fields of a candump -L log, the probe frames left out.
frames() {
    awk '{print $3}' "$1" | grep -v "^$PROBE\$"
}

# settle IFACE LOG...: sends the probe frame $PROBE on IFACE every 100 ms until
# every LOG shows it, so that the captures and the bridge are known to be running
# (the probe is left out of every comparison).
settle() {
    local iface=$1
    shift
    local deadline=$((SECONDS + 30)) log all
    while :; do
        cansend "$iface" "$PROBE"
        all=1
        for log in "$@"; do grep -q " $PROBE\$" "$log" || all=0; done
        [ "$all" -eq 1 ] && return 0
        [ "$SECONDS" -ge "$deadline" ] && fail "the probe on $iface never reached $*"
        sleep 0.1
    done
}

# wait_lines LOG N: waits until LOG holds N frames besides the probes.
wait_lines() {
    wait_for "${3:-60}" eval "[ \$(frames '$1' | wc -l) -ge $2 ]" ||
        fail "$1 holds $(frames "$1" | wc -l) frames, not $2"
}

sim_link() {
    start_sim sim --link 0,1 "$@"
}

# bridged_pair_captured: the simulator, the bridge of vcan0 and vcan1, and a capture
# of each interface ($WORK/a.log, $WORK/b.log; PID_A, PID_B), settled.
bridged_pair_captured() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    capture a vcan0
    PID_A=$CAPTURE_PID
    capture b vcan1
    PID_B=$CAPTURE_PID
    settle vcan0 "$WORK/a.log" "$WORK/b.log"
}

# refused TEXT ARGS...: canwire bridge ARGS ends at once with status 1 and one
# line on stderr that holds TEXT.
refused() {
    local text=$1
    shift
    cw bridge "$@" >"$WORK/refused.out" 2>"$WORK/refused.err"
    local status=$?
    expect_eq "$status" 1 "the status of bridge $*"
    expect_eq "$(wc -l <"$WORK/refused.err")" 1 "lines on stderr from bridge $*"
    grep -qF "$text" "$WORK/refused.err" || fail "bridge $*: $(cat "$WORK/refused.err")"
}

case_bad_input() {
    local status
    sim_link
    for args in "" "can0" "can0=vcan0 can0=vcan1" "can0=vcan0 can1=vcan0" "can9=vcan0" "can0=a/b" \
                "can0=vcan0 --create xcan" "can0=vcan0 --mode both" "can0=vxcan0123456 --create vxcan"; do
        # shellcheck disable=SC2086
        cw bridge --port "$SIM_PORT" $args >"$WORK/bad.out" 2>"$WORK/bad.err"
        status=$?
        [ "$status" -eq 2 ] || fail "bridge $args: status $status, not 2"
        [ "$(grep -vc '^Try ' "$WORK/bad.err")" -eq 1 ] || fail "bridge $args: not one line: $(cat "$WORK/bad.err")"
    done
    # One line, status 1, for each interface or device that cannot be used.
    refused "no interface 'vcan7'" --port "$SIM_PORT" can0=vcan7
    refused "not a CAN interface" --port "$SIM_PORT" can0=lo
    ip link add dev vcan8 type vcan
    refused "is down" --port "$SIM_PORT" can0=vcan8
    ip link del dev vcan8
    stop_sims
    refused "cannot connect" --port "$SIM_PORT" can0=vcan0
    "$CANWIRE" bridge --help | grep -q "canN=IFACE" || fail "bridge --help"
    "$CANWIRE" --help | grep -q "bridge" || fail "the command list lacks bridge"
}

# Every kind of frame, each way: the other interface gets it byte for byte, and
# the sending interface shows it only once (the bridge writes nothing back there).
case_frames_both_ways() {
    bridged_pair_captured
    settle vcan1 "$WORK/a.log" "$WORK/b.log"
    local sent=(000# 123#11 7FF#1122334455667788 00000000#00 12345678#DEADBEEF 1FFFFFFF#0102030405060708
                123#R 456#R3 1ABCDEF0#R 1ABCDEF1#R8 321#0000000000000000)
    printf '%s\n' "${sent[@]}" >"$WORK/sent.txt"
    local frame
    for frame in "${sent[@]}"; do cansend vcan0 "$frame"; done
    wait_lines "$WORK/b.log" "${#sent[@]}"
    for frame in "${sent[@]}"; do cansend vcan1 "$frame"; done
    wait_lines "$WORK/a.log" $((2 * ${#sent[@]}))
    wait_lines "$WORK/b.log" $((2 * ${#sent[@]}))
    # Stop the bridge first: what it could still write has been written then.
    stop_bridge
    # candump -L writes remote frames as ID#R with their length digit only when
    # it is not 0; cansend's syntax is the same, so the lines compare as they are.
    frames "$WORK/a.log" >"$WORK/a.txt"
    frames "$WORK/b.log" >"$WORK/b.txt"
    cat "$WORK/sent.txt" "$WORK/sent.txt" >"$WORK/twice.txt"
    diff "$WORK/twice.txt" "$WORK/a.txt" >"$WORK/a.diff" || fail "vcan0 did not see each frame once: $(cat "$WORK/a.diff")"
    diff "$WORK/twice.txt" "$WORK/b.txt" >"$WORK/b.diff" || fail "vcan1 did not see each frame once: $(cat "$WORK/b.diff")"
    grep -qE "can0=vcan0: [1-9][0-9]+ frames to vcan0 .*, [1-9][0-9]+ to the device; dropped 0 " "$WORK/bridge.err" ||
        fail "the summary: $(cat "$WORK/bridge.err")"
    kill "$PID_A" "$PID_B" 2>/dev/null
}

# Error events become SocketCAN error frames that candump -e shows; markers and
# device reports are counted, not written.
case_error_frames() {
    sim_link --error all --marker --report --inject-every 200 --start-delay 100
    capture err 'vcan0,#FFFFFFFF'
    capture plain vcan1
    candump -e 'vcan0,0~0,#FFFFFFFF' >"$WORK/text.txt" 2>&1 &
    BG_PIDS+=("$!")
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    wait_for 30 grep -q '20000040#' "$WORK/err.log" || fail "no bus-off error frame: $(head "$WORK/err.log")"
    wait_for 30 grep -q '20000004#' "$WORK/err.log" || fail "no controller error frame"
    wait_for 30 grep -q '20000088#' "$WORK/err.log" || fail "no bus error frame"
    # candump -e decodes them as SocketCAN's own drivers' error frames.
    wait_for 30 grep -q 'bus-off' "$WORK/text.txt" || fail "candump -e shows no bus-off: $(head "$WORK/text.txt")"
    grep -q 'ERRORFRAME' "$WORK/text.txt" || fail "candump -e: $(head "$WORK/text.txt")"
    stop_bridge TERM
    grep -E '#' "$WORK/err.log" | grep -vE ' 2000(0040|0004|0088)#[0-9A-F]{16}$' >"$WORK/other.txt"
    [ -s "$WORK/other.txt" ] && fail "vcan0 got more than error frames: $(head -3 "$WORK/other.txt")"
    [ -s "$WORK/plain.log" ] && fail "markers or reports were written to vcan1: $(head -3 "$WORK/plain.log")"
    grep -qE 'can0=vcan0: 0 frames to vcan0 \(and [1-9][0-9]* error frames, [1-9][0-9]* markers not written\)' \
        "$WORK/bridge.err" || fail "summary: $(cat "$WORK/bridge.err")"
    grep -qE '[1-9][0-9]* device reports' "$WORK/bridge.err" || fail "reports not counted: $(cat "$WORK/bridge.err")"
    # An error frame or a CAN FD frame sent on the interface is refused, counted.
    sim_link
    start_bridge bridge2 --port "$SIM_PORT" can0=vcan0 can1=vcan1
    capture other 'vcan1,#FFFFFFFF'
    settle vcan0 "$WORK/other.log"
    cansend vcan0 20000004#0001000000000000
    cansend vcan0 123##11122
    cansend vcan0 124#44
    wait_for 20 grep -q ' 124#44' "$WORK/other.log" || fail "the frame after the refused ones did not arrive"
    stop_bridge
    grep -qE ' 2000|##' "$WORK/other.log" && fail "an error or FD frame crossed: $(cat "$WORK/other.log")"
    grep -q 'refused 1 CAN FD, 1 error frames from vcan0' "$WORK/bridge2.err" || fail "refusals: $(cat "$WORK/bridge2.err")"
    expect_eq "$(grep -c 'CAN FD frames are not sent' "$WORK/bridge2.err")" 1 "lines about CAN FD"
}

# compare_burst SENT_LOG GOT_LOG COUNT: every frame of the burst arrived, in order.
compare_burst() {
    frames "$1" >"$WORK/burst-sent.txt"
    frames "$2" >"$WORK/burst-got.txt"
    expect_eq "$(wc -l <"$WORK/burst-sent.txt")" "$3" "frames the sending side shows"
    cmp -s "$WORK/burst-sent.txt" "$WORK/burst-got.txt" ||
        fail "the burst did not arrive whole and in order: $(diff "$WORK/burst-sent.txt" "$WORK/burst-got.txt" | head -5)"
}

# cangen bursts through the bridge, at 1 ms and as fast as cangen goes.
case_bursts() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    local gap count
    for gap in 1 0; do
        count=$([ "$gap" = 1 ] && echo 2000 || echo 5000)
        capture sent vcan0
        local pid_sent=$CAPTURE_PID
        capture got vcan1
        local pid_got=$CAPTURE_PID
        settle vcan0 "$WORK/sent.log" "$WORK/got.log"
        cangen vcan0 -g "$gap" -n "$count" -I i -L i -D i || fail "cangen -g $gap"
        wait_lines "$WORK/got.log" "$count" 120
        kill "$pid_sent" "$pid_got"
        wait "$pid_sent" "$pid_got" 2>/dev/null
        compare_burst "$WORK/sent.log" "$WORK/got.log" "$count"
    done
    stop_bridge
}

# A fully loaded 1 Mbit/s bus, about 8,000 frames/s each way at once on each pair:
# nothing lost, everything in order.
case_full_rate() {
    bridged_pair_captured
    # Bursts of 20 frames every millisecond: a gap of a fraction of a millisecond
    # alone is what a software-emulated clock cannot keep.
    local count=24000 t0 t1
    t0=$(date +%s%N)
    cangen vcan0 -g 1 -c 20 -n "$count" -I 100 -L 8 -D i &
    local gen_a=$!
    cangen vcan1 -g 1 -c 20 -n "$count" -I 200 -L 8 -D i &
    local gen_b=$!
    wait "$gen_a" "$gen_b"
    t1=$(date +%s%N)
    wait_lines "$WORK/a.log" $((2 * count)) 120
    wait_lines "$WORK/b.log" $((2 * count)) 120
    kill "$PID_A" "$PID_B"
    stop_bridge
    local rate=$(( count * 1000000000 / (t1 - t0) ))
    echo "full_rate: $count frames each way in $(( (t1 - t0) / 1000000 )) ms, $rate frames/s each way"
    [ "$rate" -ge 8000 ] || echo "full_rate: note: cangen reached only $rate frames/s in this VM"
    for id in 100 200; do
        grep " $id#" "$WORK/a.log" >"$WORK/a-$id.log"
        grep " $id#" "$WORK/b.log" >"$WORK/b-$id.log"
        compare_burst "$WORK/a-$id.log" "$WORK/b-$id.log" "$count"
    done
}

# Kernel ISO-TP across the bridge: a 4,095-byte message, flow control going back
# through the device the other way.
case_isotp() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    local i message=
    for i in $(seq 0 4094); do message="$message$(printf '%02X ' $((i * 7 % 256)))"; done
    echo "$message" | sed 's/ $//' >"$WORK/message.txt"
    isotprecv -s 7E8 -d 7E0 vcan1 >"$WORK/received.txt" &
    local pid=$!
    BG_PIDS+=("$pid")
    capture probe vcan1
    settle vcan0 "$WORK/probe.log"
    isotpsend -s 7E0 -d 7E8 vcan0 <"$WORK/message.txt" || fail "isotpsend failed"
    wait_for 30 eval "[ \$(wc -c <'$WORK/received.txt') -gt 12000 ]" || fail "isotprecv got $(wc -c <"$WORK/received.txt") characters"
    expect_eq "$(tr -d ' \n' <"$WORK/received.txt")" "$(tr -d ' \n' <"$WORK/message.txt")" "the 4095-byte message"
    stop_bridge
}

# python-can's socketcan bus on each side: a message each way, field by field.
case_python_can() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    timeout 120 /usr/bin/python3 - >"$WORK/python.out" 2>&1 <<'EOF' || fail "python-can: $(cat "$WORK/python.out")"
import can, time
a = can.Bus(interface="socketcan", channel="vcan0")
b = can.Bus(interface="socketcan", channel="vcan1")
def cross(tx, rx, msg):
    deadline = time.time() + 30
    while time.time() < deadline:
        tx.send(msg)
        got = rx.recv(1.0)
        while got is not None:
            if got.arbitration_id == msg.arbitration_id:
                return got
            got = rx.recv(0.1)
    raise SystemExit("nothing crossed for %r" % msg)
for tx, rx, msg in [
        (a, b, can.Message(arbitration_id=0x12345678, is_extended_id=True, data=b"\x01\x02\x03")),
        (b, a, can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b"\xAA" * 8)),
        (a, b, can.Message(arbitration_id=0x100, is_extended_id=False, is_remote_frame=True, dlc=4))]:
    got = cross(tx, rx, msg)
    assert got.is_extended_id == msg.is_extended_id, got
    assert got.is_remote_frame == msg.is_remote_frame, got
    assert got.dlc == msg.dlc, got
    assert msg.is_remote_frame or bytes(got.data) == bytes(msg.data), got
    assert not got.is_error_frame, got
print("python-can ok")
a.shutdown()
b.shutdown()
EOF
    grep -q "python-can ok" "$WORK/python.out" || fail "python-can: $(cat "$WORK/python.out")"
    stop_bridge
}

# tshark's live capture on vcan0 shows the frames bridged from vcan1.
case_tshark() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" can0=vcan0 can1=vcan1
    # Live, one line per packet: identifier (decimal), extended flag, length, data.
    tshark -i vcan0 -l -T fields -e can.id -e can.flags.xtd -e can.len -e data.data \
        >"$WORK/tshark.txt" 2>"$WORK/tshark.err" &
    BG_PIDS+=("$!")
    local deadline=$((SECONDS + 90)) i
    until grep -qE "^1110	(0|False)	3	c0ffee\$" "$WORK/tshark.txt"; do
        [ "$SECONDS" -ge "$deadline" ] && fail "tshark on vcan0 saw nothing bridged: $(cat "$WORK/tshark.err")"
        cansend vcan1 456#C0FFEE
        sleep 0.2
    done
    for i in 1 2 3 4 5; do cansend vcan1 "12345678#0$i"; done
    for i in 1 2 3 4 5; do
        wait_for 30 grep -qE "^305419896	(1|True)	1	0$i\$" "$WORK/tshark.txt" ||
            fail "tshark did not capture 12345678#0$i: $(cat "$WORK/tshark.txt")"
    done
    stop_bridge
}

# The device goes away and comes back: the bridge says so, drops and counts what
# was sent meanwhile, reconnects on its own and carries traffic again.
case_reconnect() {
    sim_link
    local port=$SIM_PORT
    start_bridge bridge --port "$port" can0=vcan0 can1=vcan1
    capture b vcan1
    settle vcan0 "$WORK/b.log"
    stop_sims
    wait_for 30 grep -q "link lost" "$WORK/bridge.err" || fail "no line about the lost link: $(cat "$WORK/bridge.err")"
    local i
    for i in 1 2 3 4 5; do cansend vcan0 "321#0$i"; done
    "$CANWIRE_SIM" --listen "$port" --link 0,1 >"$WORK/sim2.out" 2>&1 &
    SIM_PIDS+=("$!")
    wait_for 60 grep -q "link back" "$WORK/bridge.err" || fail "no line about the link's return: $(cat "$WORK/bridge.err")"
    capture b2 vcan1
    settle vcan0 "$WORK/b2.log"
    cansend vcan0 654#AABB
    wait_for 20 grep -q ' 654#AABB' "$WORK/b2.log" || fail "no traffic after the return"
    grep -q ' 321#' "$WORK/b.log" "$WORK/b2.log" && fail "a frame sent while the link was down arrived later"
    stop_bridge
    grep -qE "dropped ([5-9]|[1-9][0-9]+) while the link was down" "$WORK/bridge.err" ||
        fail "the dropped frames: $(cat "$WORK/bridge.err")"
    grep -q "link lost 1 time " "$WORK/bridge.err" || fail "the outage count: $(cat "$WORK/bridge.err")"
}

# --create makes missing interfaces (vcan, or a vxcan pair) and removes them at
# exit; without CAP_NET_ADMIN it says what is missing.
case_create() {
    sim_link
    start_bridge bridge --port "$SIM_PORT" --create vcan can0=vcan5 can1=vcan1
    ip link show vcan5 | grep -q "UP" || fail "vcan5 is not up"
    grep -q "created vcan5" "$WORK/bridge.err" || fail "no note about vcan5"
    stop_bridge
    ip link show vcan5 >/dev/null 2>&1 && fail "vcan5 is still there"
    start_bridge bridge2 --port "$SIM_PORT" --create vxcan can0=vxcan0 can1=vcan1
    ip link show vxcan0-peer | grep -q "UP" || fail "vxcan0's peer is not up"
    capture peer vxcan0-peer
    settle vcan1 "$WORK/peer.log"
    capture back vcan1
    settle vxcan0-peer "$WORK/back.log"
    stop_bridge
    ip link show vxcan0 >/dev/null 2>&1 && fail "vxcan0 is still there"
    if command -v setpriv >/dev/null 2>&1; then
        setpriv --bounding-set=-net_admin --inh-caps=-net_admin -- \
            "$CANWIRE" bridge --port "$SIM_PORT" --create vcan can0=vcan6 >"$WORK/cap.out" 2>"$WORK/cap.err"
        local status=$?
        expect_eq "$status" 1 "--create without CAP_NET_ADMIN"
        grep -q "CAP_NET_ADMIN" "$WORK/cap.err" || fail "no word of CAP_NET_ADMIN: $(cat "$WORK/cap.err")"
    fi
}

# Server mode: the device connects to the bridge, which carries its traffic the same.
case_server_mode() {
    local port
    port=$(free_port)
    start_bridge bridge --mode server --local-port "$port" can0=vcan0 can1=vcan1
    start_sim_connect sim --connect "127.0.0.1:$port" --link 0,1
    capture b vcan1
    settle vcan0 "$WORK/b.log"
    cansend vcan0 12345678#CAFE
    wait_for 20 grep -q ' 12345678#CAFE' "$WORK/b.log" || fail "nothing crossed in server mode"
    stop_bridge
}

# An interface that goes away under the bridge ends it: one line, the summary,
# status 1.
case_interface_gone() {
    sim_link
    ip link add dev vcan9 type vcan && ip link set up vcan9 || fail "cannot make vcan9"
    start_bridge bridge --port "$SIM_PORT" can0=vcan9
    ip link del dev vcan9
    wait_for 10 eval "! kill -0 $BRIDGE_PID 2>/dev/null" || fail "the bridge went on without vcan9"
    wait "$BRIDGE_PID"
    local status=$?
    expect_eq "$status" 1 "the status after the interface went away"
    grep -q "vcan9 went away" "$WORK/bridge.err" || fail "no line about vcan9: $(cat "$WORK/bridge.err")"
    grep -q "can0=vcan9: " "$WORK/bridge.err" || fail "no summary: $(cat "$WORK/bridge.err")"
}

command -v candump >/dev/null || fail "can-utils are not installed"
"case_$case_name"
finish
