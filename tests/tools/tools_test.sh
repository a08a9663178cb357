#!/usr/bin/env bash
# Integration tests of the canwire tool against canwire-sim over loopback. One case
# per CTest test: tools_test.sh CASE CANWIRE CANWIRE_SIM.
# Every program runs under a time limit and every wait is bounded.
# Threading: one shell per case (CTest runs cases in parallel, each on its own ports).

CASE=$1
CANWIRE=$2
CANWIRE_SIM=$3
. "$(dirname "$0")/lib.sh"

# Every send syntax goes out and comes back through the simulator's echo.
case_send_roundtrip() {
    start_sim sim -v
    local frames=("123#1122" "12345678#DEADBEEF" "123#" "7FF#0102030405060708" "1FFFFFFF#11.22"
                  "000#00" "123#R" "123#R3" "00000001#R8")
    local expected=("  can0  123   [2]  11 22"
                    "  can0  12345678   [4]  DE AD BE EF"
                    "  can0  123   [0]"
                    "  can0  7FF   [8]  01 02 03 04 05 06 07 08"
                    "  can0  1FFFFFFF   [2]  11 22"
                    "  can0  000   [1]  00"
                    "  can0  123   [0]  remote request"
                    "  can0  123   [3]  remote request"
                    "  can0  00000001   [8]  remote request")
    cw send --port "$SIM_PORT" -e "${frames[@]}" >"$WORK/send.out" 2>"$WORK/send.err" || fail "send -e failed"
    local i=0
    while IFS= read -r line; do
        expect_eq "$line" "${expected[$i]}" "echo of ${frames[$i]}"
        i=$((i + 1))
    done <"$WORK/send.out"
    expect_eq "$i" "${#frames[@]}" "number of echoes"

    # Log lines carry the frame back in the syntax it was sent in.
    cw send --port "$SIM_PORT" -e -L "${frames[@]}" >"$WORK/send-log.out" 2>"$WORK/send.err" || fail "send -e -L"
    i=0
    while IFS= read -r line; do
        [[ "$line" =~ ^\([0-9]+\.[0-9]{6}\)\ can0\ (.*)$ ]] || fail "not a log line: '$line'"
        local want=${frames[$i]//./}
        want=${want^^}
        expect_eq "${BASH_REMATCH[1]}" "$want" "log line $i"
        i=$((i + 1))
    done <"$WORK/send-log.out"
    expect_eq "$i" "${#frames[@]}" "number of log lines"

    # Repeats with a gap, on channel 1.
    cw send --port "$SIM_PORT" --channel 1 -r 3 -g 20 -e 321#AB >"$WORK/repeat.out" 2>"$WORK/send.err" ||
        fail "send -r 3"
    expect_eq "$(count_lines "$WORK/repeat.out" '^  can1  321   \[1\]  AB$')" 3 "repeated frames"

    # A dump started first sees frames that another process sends (the bus).
    cw dump --port "$SIM_PORT" -n 2 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" &
    BG_PIDS+=($!)
    local dump=$!
    wait_for 10 grep -q "connection 4 open" "$WORK/sim.out" || fail "dump did not connect"
    sleep 0.2
    cw send --port "$SIM_PORT" 456#01 00000456#02 2>"$WORK/send.err" || fail "plain send"
    wait "$dump" || fail "dump ended with an error"
    expect_eq "$(cat "$WORK/dump.out")" $'  can0  456   [1]  01\n  can0  00000456   [1]  02' "dump of another sender"
}

# dump -L lines parse back into the generated sequence.
case_dump_log() {
    start_sim sim --type 47 --channels 1,3 --rate 400 --count 40 --id i --data i --length 3
    cw dump --port "$SIM_PORT" --type 47 --channel all -L -n 80 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" ||
        fail "dump -L"
    declare -A next=([can1]=0 [can3]=0)
    local last=0 n=0
    while IFS= read -r line; do
        [[ "$line" =~ ^\(([0-9]+)\.([0-9]{6})\)\ (can[0-9])\ ([0-9A-F]{3})#([0-9A-F]{6})$ ]] ||
            fail "not a candump log line: '$line'"
        local stamp=$((10#${BASH_REMATCH[1]} * 1000000 + 10#${BASH_REMATCH[2]}))
        [ "$stamp" -ge "$last" ] || fail "time went backwards at '$line'"
        last=$stamp
        local channel=${BASH_REMATCH[3]} id=$((16#${BASH_REMATCH[4]})) data=${BASH_REMATCH[5]}
        [ -n "${next[$channel]+x}" ] || fail "frame on $channel, which generates nothing"
        local want=${next[$channel]}
        expect_eq "$id" "$want" "identifier on $channel"
        expect_eq "$data" "$(printf '%02X0000' "$want")" "data counter on $channel"
        next[$channel]=$((want + 1))
        n=$((n + 1))
    done <"$WORK/dump.out"
    expect_eq "$n" 80 "frames logged"

    # The device's own time stamps (100 us units since the simulator started) grow.
    start_sim stamps --type 47 --channels 1 --rate 400 --length 3
    cw dump --port "$SIM_PORT" --type 47 --channel 1 --device-time -n 10 -T 8000 >"$WORK/stamped.out" \
        2>"$WORK/dump.err" || fail "dump --device-time"
    local previous=-1 first=-1
    while IFS= read -r line; do
        [[ "$line" =~ ^\ \(([0-9]+)\.([0-9]{4})\)\ \ can1\ \ [0-9A-F]{3}\ \ \ \[3\]\ \ ..\ ..\ ..$ ]] ||
            fail "not a line with the device's time: '$line'"
        local stamp=$((10#${BASH_REMATCH[1]} * 10000 + 10#${BASH_REMATCH[2]}))
        # A simulator catching up after a late wake sends some frames at one instant.
        [ "$stamp" -ge "$previous" ] || fail "time stamps go back at '$line'"
        [ "$previous" -lt 0 ] && first=$stamp
        previous=$stamp
    done <"$WORK/stamped.out"
    [ "$previous" -gt "$first" ] || fail "the device's time stamps did not advance over 10 frames"
    expect_eq "$(wc -l <"$WORK/stamped.out")" 10 "lines with the device's time"

    # -t: the host's time of each frame, as candump -ta prints it, close to now.
    cw dump --port "$SIM_PORT" --type 47 --channel 1 -t -n 10 -T 8000 >"$WORK/host-time.out" 2>"$WORK/dump.err" ||
        fail "dump -t"
    local now
    now=$(date +%s)
    previous=-1
    while IFS= read -r line; do
        [[ "$line" =~ ^\ \(([0-9]+)\.([0-9]{6})\)\ \ can1\ \ [0-9A-F]{3}\ \ \ \[3\]\ \ ..\ ..\ ..$ ]] ||
            fail "not a line with the host's time: '$line'"
        local seconds=$((10#${BASH_REMATCH[1]}))
        [ $((seconds - now)) -le 60 ] && [ $((now - seconds)) -le 60 ] || fail "host time far from now: '$line'"
        local micros=$((seconds * 1000000 + 10#${BASH_REMATCH[2]}))
        [ "$micros" -ge "$previous" ] || fail "host times go back at '$line'"
        previous=$micros
    done <"$WORK/host-time.out"
    expect_eq "$(wc -l <"$WORK/host-time.out")" 10 "lines with the host's time"
}

# Host times are per frame, from the device's time stamps: echoes that wait in the
# library's queue together (send -e reads them only after its last frame) keep the
# time the device stamped them, not the one time they were polled.
case_frame_times() {
    start_sim sim
    cw send --port "$SIM_PORT" -e -L -g 100 101#01 102#02 103#03 104#04 >"$WORK/send.out" 2>"$WORK/send.err" ||
        fail "send -e -L -g 100"
    local first=-1 last=-1 n=0
    while IFS= read -r line; do
        [[ "$line" =~ ^\(([0-9]+)\.([0-9]{6})\)\ can0\ 10[1-4]#0[1-4]$ ]] || fail "not a log line: '$line'"
        local micros=$((10#${BASH_REMATCH[1]} * 1000000 + 10#${BASH_REMATCH[2]}))
        [ "$micros" -ge "$last" ] || fail "times go back at '$line'"
        [ "$first" -lt 0 ] && first=$micros
        last=$micros
        n=$((n + 1))
    done <"$WORK/send.out"
    expect_eq "$n" 4 "echoes"
    # Sent 100 ms apart (300 ms from first to last); one poll time would give 0.
    [ $((last - first)) -ge 150000 ] || fail "echo times $first .. $last: not the device's times"
}

# send -e counts only the echoes of its own frames; other traffic is shown, not counted.
case_echo_count() {
    start_sim quiet --no-echo --channels 0 --rate 200 --id 7FF --data 00
    cw send --port "$SIM_PORT" -e -w 600 123#11 >"$WORK/quiet.out" 2>"$WORK/quiet.err"
    expect_eq "$?" 1 "send -e without an echo, among other traffic"
    grep -q '0 of 1 frames came back within 600 ms' "$WORK/quiet.err" || fail "count of echoes"
    [ "$(count_lines "$WORK/quiet.out" '^  can0  7FF   \[1\]  00$')" -ge 1 ] || fail "other traffic not shown"

    start_sim echoing --channels 0 --rate 200 --id 7FF --data 00
    cw send --port "$SIM_PORT" -e -r 3 123#11 >"$WORK/echo.out" 2>"$WORK/echo.err" || fail "send -e among traffic"
    expect_eq "$(count_lines "$WORK/echo.out" '^  can0  123   \[1\]  11$')" 3 "echoes among other traffic"
}

# can-utils habits: "canN" before the frames or filters is taken as the channel,
# with a note that canwire chooses channels with --channel.
case_interface_names() {
    start_sim sim -v
    cw send --port "$SIM_PORT" -e can1 321#AB >"$WORK/send.out" 2>"$WORK/send.err" || fail "send can1"
    expect_eq "$(cat "$WORK/send.out")" "  can1  321   [1]  AB" "echo on can1"
    grep -qF "canwire send: note: 'can1' taken as --channel 1 (canwire chooses channels with --channel)" \
        "$WORK/send.err" || fail "note of send can1: '$(cat "$WORK/send.err")'"

    cw dump --port "$SIM_PORT" can1,321:7FF -n 1 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" &
    BG_PIDS+=($!)
    local dump=$!
    wait_for 10 grep -q "connection 2 open" "$WORK/sim.out" || fail "dump did not connect"
    sleep 0.2
    cw send --port "$SIM_PORT" --channel 0 321#03 2>"$WORK/send.err" || fail "send on can0"
    cw send --port "$SIM_PORT" can1 123#01 2>"$WORK/send.err" || fail "send 123 on can1"
    cw send --port "$SIM_PORT" can1 321#02 2>"$WORK/send.err" || fail "send 321 on can1"
    wait "$dump" || fail "dump ended with an error"
    expect_eq "$(cat "$WORK/dump.out")" "  can1  321   [1]  02" "dump can1,321:7FF"
    grep -qF "'can1' taken as --channel 1" "$WORK/dump.err" || fail "note of dump can1,..."
}

# Error events, markers and reports, as table text and as log frames.
case_error_text() {
    start_sim sim --type 47 --channels 1 --error all --error e1:04:7f:80 --marker --report
    cw dump --port "$SIM_PORT" --type 47 --channel 1 -T 1500 >"$WORK/dump.out" 2>"$WORK/dump.err" || fail "dump"
    cat >"$WORK/expected.txt" <<'EOF'
  can1  ERROR  bus error (code 0x04) data 00 00 00
  can1  ERROR  bus error (code 0x04) data C1 00 00
  can1  ERROR  bus error (code 0x04) data C8 00 00
  can1  ERROR  bus error (code 0x04) data 40 00 00
  can1  ERROR  bus error (code 0x04) data 80 00 00
  can1  ERROR  bus error (code 0x04) data DC 00 00
  can1  ERROR  overflow (code 0x01) data 00 00 00
  can1  ERROR  overflow (code 0x01) data 00 00 00
  can1  ERROR  error warning (code 0x02) data 00 00 00
  can1  ERROR  bus error (code 0x04) data D6 00 00
  can1  ERROR  bus off (code 0x20) data 00 00 00
  can1  ERROR  bus error (code 0x04) data DC 00 00
  can1  ERROR  bus error (code 0x04) data C8 7F 80
EOF
    # Frames and error events wait in two queues that dump polls one after the
    # other, so the marker (a frame) may show before or after events that came with it.
    grep -v -e REPORT -e MARKER "$WORK/dump.out" >"$WORK/events.txt"
    diff "$WORK/expected.txt" "$WORK/events.txt" >&2 || fail "error event text"
    expect_eq "$(count_lines "$WORK/dump.out" '^  can1  MARKER$')" 1 "marker line"
    expect_eq "$(count_lines "$WORK/dump.out" '^  REPORT  00000001 00000004 [0-9A-F]{8}  0000 0000 0000 0000 0000 0000$')" 1 \
        "device report line"

    cw dump --port "$SIM_PORT" --type 47 --channel 1 -L -T 1500 >"$WORK/log.out" 2>"$WORK/dump.err" || fail "dump -L"
    expect_eq "$(count_lines "$WORK/log.out" '^\([0-9]+\.[0-9]{6}\) can1 20000088#0000000000C87F80$')" 1 "error log frame"
    expect_eq "$(count_lines "$WORK/log.out" '^\([0-9]+\.[0-9]{6}\) can1 20000040#0000000000000000$')" 1 "bus off log frame"
    expect_eq "$(wc -l <"$WORK/log.out")" 13 "log lines (no marker, no report)"
}

# A dropped connection is followed by frames again: the library reconnects.
case_fault_drop() {
    start_sim sim --channels 0 --rate 200 --drop-after-frames 25 --id i
    cw dump --port "$SIM_PORT" -L -n 70 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" || fail "dump"
    expect_eq "$(wc -l <"$WORK/dump.out")" 70 "frames across the drops"
    stop_sim "$SIM_PID"
    [ "$(count_lines "$WORK/sim.out" 'dropped after 25 frames')" -ge 2 ] || fail "simulator did not drop twice"
    grep -qE '[3-9] connections|[1-9][0-9]+ connections' "$WORK/sim.out" || fail "no reconnection seen"
}

# Drops by time, refused connections, and noise between packets.
case_fault_time_refuse_noise() {
    start_sim timed --channels 0 --rate 100 --drop-after-seconds 0.5
    cw dump --port "$SIM_PORT" -n 80 -T 8000 >"$WORK/timed-dump.out" 2>"$WORK/dump.err" || fail "dump (timed drops)"
    stop_sim "$SIM_PID"
    grep -q 'dropped after its time' "$WORK/timed.out" || fail "no timed drop"

    start_sim refuse --refuse-seconds 1.5 --serial-text REFUSED
    cw info --port "$SIM_PORT" >"$WORK/refused.out" 2>"$WORK/refused.err"
    expect_eq "$?" 1 "info while refused"
    grep -q "cannot connect to the device at 127.0.0.1:$SIM_PORT" "$WORK/refused.err" || fail "refusal message"
    wait_for 10 cw info --port "$SIM_PORT" -w 1000 >"$WORK/info.out" 2>/dev/null || fail "never accepted"
    grep -q '^serial: REFUSED$' "$WORK/info.out" || fail "info after the refusal"

    start_sim noise --noise 9 --channels 0 --rate 500 --count 100 --id i
    cw dump --port "$SIM_PORT" -L -n 100 -T 8000 >"$WORK/noise-dump.out" 2>"$WORK/dump.err" || fail "dump (noise)"
    local i=0
    while IFS= read -r line; do
        [[ "$line" == *" can0 $(printf '%03X' $i)#"* ]] || fail "frame $i through the noise: '$line'"
        i=$((i + 1))
    done <"$WORK/noise-dump.out"
    expect_eq "$i" 100 "frames through the noise"
    # That simulator ends half a second after its last frame, before a slow start of
    # the next tool perhaps: the echo goes through a noisy simulator of its own.
    start_sim noise-echo --noise 9
    cw send --port "$SIM_PORT" -e 123#55 >"$WORK/noise-echo.out" 2>"$WORK/send.err" || fail "echo through the noise"
}

# Server mode: two simulated devices connect; peers lists and drops them.
case_server_peers() {
    local port
    port=$(free_port)
    start_sim_connect devices --connect "127.0.0.1:$port" --devices 2 --serial-text SRV
    cw peers --mode server --local-port "$port" --expect 2 -w 8000 >"$WORK/peers.out" 2>"$WORK/peers.err" ||
        fail "peers"
    grep -q '^2 devices connected$' "$WORK/peers.out" || fail "peer count"
    expect_eq "$(count_lines "$WORK/peers.out" '^[01] +127\.0\.0\.1 +[0-9]+ +[0-9]+$')" 2 "peer rows"
    local handle
    handle=$(awk '$1 == "0" { print $4 }' "$WORK/peers.out")
    # A new process gets the same descriptor numbers for the same sequence of accepts.
    cw peers --mode server --local-port "$port" --expect 2 -w 8000 --drop "$handle" >"$WORK/drop.out" \
        2>"$WORK/drop.err" || fail "peers --drop $handle"
    grep -q "^dropped handle $handle$" "$WORK/drop.out" || fail "drop message"
    cw peers --mode server --local-port "$port" --expect 2 -w 8000 --drop 99999 >/dev/null 2>"$WORK/drop.err"
    expect_eq "$?" 1 "dropping an unknown handle"
    grep -q 'no connected device has handle 99999' "$WORK/drop.err" || fail "unknown handle message"

    cw send --mode server --local-port "$port" -w 8000 -e 123#99 >"$WORK/send.out" 2>"$WORK/send.err" ||
        fail "send in server mode"
    grep -q '^  can0  123   \[1\]  99$' "$WORK/send.out" || fail "echo in server mode"
    cw info --mode server --local-port "$port" -w 3000 >"$WORK/info.out" 2>"$WORK/info.err" || fail "info"
    grep -q '^serial: SRV$' "$WORK/info.out" || fail "serial in server mode"
    grep -q '^mode: server$' "$WORK/info.out" || fail "mode in server mode"
    stop_sim "$SIM_PID"

    # Two devices sending, each with its own clock: every frame is timed by its own
    # device's mapping, so all log times lie within the run.
    start_sim_connect traffic --connect "127.0.0.1:$port" --devices 2 --channels 0 --rate 50
    local before after
    before=$(date +%s.%N)
    cw dump --mode server --local-port "$port" -L -n 20 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" ||
        fail "dump in server mode"
    after=$(date +%s.%N)
    expect_eq "$(wc -l <"$WORK/dump.out")" 20 "frames of two devices"
    awk -v lo="$before" -v hi="$after" '{ t = substr($1, 2, length($1) - 2) + 0; if (t < lo - 1 || t > hi + 1) bad++ }
        END { exit bad > 0 }' "$WORK/dump.out" || fail "log times of two devices outside the run: $(head -n 3 "$WORK/dump.out")"
    if grep -q "devices are connected" "$WORK/dump.err"; then fail "a note about several devices"; fi
}

# More devices than one readiness wait of the socket layer watches (64): the
# simulator serves every connection; each device gets the frame sent to all.
case_many_devices() {
    local port
    port=$(free_port)
    start_sim_connect many --connect "127.0.0.1:$port" --devices 100 --no-echo
    cw send --mode server --local-port "$port" --expect 100 -w 20000 123#99 >"$WORK/send.out" 2>"$WORK/send.err" ||
        fail "send to 100 devices"
    stop_sim "$SIM_PID"
    grep -qE 'canwire-sim: 100 connections; received [0-9]+ heartbeats?, 100 frames \(can0 100, can1 0, can2 0, can3 0\)' \
        "$WORK/many.out" || fail "frames received by 100 devices: '$(tail -n 1 "$WORK/many.out")'"
}

# gen sends at a rate with a live rate line; the simulator counts what arrived.
case_gen() {
    start_sim sim --no-echo --type 47
    cw gen --port "$SIM_PORT" --type 47 --channel 2 --rate 500 -n 200 -I r -D r --seed 3 >"$WORK/gen.out" \
        2>"$WORK/gen.err" || fail "gen"
    grep -q 'gen: 200 frames sent in' "$WORK/gen.err" || fail "gen summary"
    grep -q 'frames/s' "$WORK/gen.err" || fail "gen rate"
    cw gen --port "$SIM_PORT" --type 47 --channel 0 --gap 0 -n 1000 -q 2>"$WORK/gen2.err" || fail "gen --gap 0"
    stop_sim "$SIM_PID"
    grep -q 'received 0 heartbeats, 1200 frames (can0 1000, can1 0, can2 200, can3 0)' "$WORK/sim.out" ||
        fail "simulator counts"
}

# Injections on a timer; Ctrl-C (or a termination request) ends dump cleanly.
case_timer_and_interrupt() {
    start_sim sim -v --marker --start-delay 0 --inject-every 150
    # Not under `timeout`, which would take the signal itself; the wait below is bounded.
    "$CANWIRE" dump --port "$SIM_PORT" >"$WORK/dump.out" 2>"$WORK/dump.err" &
    local dump=$!
    BG_PIDS+=("$dump")
    markers_at_least() { [ "$(count_lines "$WORK/dump.out" '^  can0  MARKER$')" -ge "$1" ]; }
    wait_for 10 markers_at_least 4 || fail "markers on the timer"
    kill -INT "$dump"
    running() { kill -0 "$dump" 2>/dev/null; }
    wait_for 5 eval '! running' || fail "dump still runs after Ctrl-C"
    local status=0
    wait "$dump" || status=$?
    expect_eq "$status" 0 "exit status of dump after Ctrl-C"
    wait_for 5 grep -q 'connection 1 closed: closed by the host' "$WORK/sim.out" || fail "dump did not close"

    # The simulator also ends on Ctrl-C, with its summary.
    stop_sim "$SIM_PID"
    grep -q 'canwire-sim: 1 connection; received' "$WORK/sim.out" || fail "summary after Ctrl-C"
}

# Bad input: one message naming the fault, exit status 2, nothing sent.
case_bad_input() {
    start_sim sim -v
    local p=$SIM_PORT
    local cases=(
        "send --port $p 123#112|a byte needs two hex digits"
        "send --port $p 800#11|standard identifier 800 is larger than 7FF"
        "send --port $p 20000000#11|extended identifier 20000000 is larger than 1FFFFFFF"
        "send --port $p 1234#11|must have 3 hex digits (standard) or 8 (extended)"
        "send --port $p 123#010203040506070809|more than 8 data bytes"
        "send --port $p 123#11..22|frame '123#11..22': data '11..22': an empty byte between two dots"
        "send --port $p 123#..|frame '123#..': data '..': an empty byte between two dots"
        "send --port $p 123#11 12#11|frame '12#11'"
        "send --port $p|no frame given"
        "send --port 0 123#11|--port: '0' is not a port (1 to 65535)"
        "send --port 70000 123#11|--port: '70000' is not a port"
        "send 123#11|client mode needs --port"
        "send --address 300.1.1.1 --port $p 123#11|--address: '300.1.1.1' is not a dotted IPv4 address"
        "send --bogus --port $p 123#11|unknown option '--bogus'"
        "send --port $p --channel 4 123#11|channel 4 does not exist on a device with 4 channels"
        "send --port $p --type 36 --channel 2 123#11|channel 2 does not exist on a device with 2 channels"
        "send --port $p -r 0 123#11|-r: must be at least 1"
        "send --port $p --repeat 0 123#11|--repeat: must be at least 1"
        "send --port $p vcan0 123#11|'vcan0' names no channel: canwire chooses channels with --channel N"
        "send --port $p can5 123#11|'can5': channel 5 does not exist on a device with 4 channels"
        "send --port $p --channel 0 can1 123#11|'can1' and --channel 0 name different channels"
        "send --port $p can0 can1 123#11|this command takes a single channel (canwire chooses"
        "dump --port $p can0,12G:7FF|identifier '12G' is not hexadecimal"
        "dump --port $p -t -L|-t goes with the table"
        "send --mode server 123#11|server mode needs --local-port"
        "send --mode bridge --port $p 123#11|--mode: 'bridge' is neither client nor server"
        "dump --port $p 12G:7FF|identifier '12G' is not hexadecimal"
        "dump --port $p -n x|-n: 'x' is not a number"
        "dump --port $p -n abc|-n: 'abc' is not a number"
        "dump --port $p --count=abc|--count: 'abc' is not a number"
        "dump --port $p -tq|-t: 'q' is not a time stamp mode (a absolute, A absolute with date, d delta, z from zero)"
        "dump --port $p -td -L|-t goes with the table"
        "dump --port $p can0,123:7FF,#FG|error mask 'FG' is not 1 to 8 hex digits"
        "dump --port $p can0,123|expected ID:MASK, ID~MASK, #ERRMASK or j"
        "dump --port $p -c -ta can0|-c: colours are not supported"
        "dump --port $p 20000000:0|carries the error flag (error events take #ERRMASK)"
        "gen --port $p -f|-f: CAN FD frames are not supported"
        "gen --port $p -L 9|-L: '9' is larger than 8"
        "gen --port $p -L x|-L: 'x' is not i, r or a length 0 to 8"
        "gen --port $p -g x|-g: 'x' is not a number"
        "gen --port $p -g -1|-g: '-1' is not a number"
        "gen --port $p -c 0|-c: must be at least 1"
        "gen --port $p -qy|unknown option '-y' in '-qy'"
        "gen --port $p -I 800|larger than 7FF"
        "gen --port $p -D 010203040506070809|more than 8 data bytes"
        "info --port $p --type 40|--type: '40' is not a device type"
        "peers --local-port $p|give --mode server"
        "peers --mode server --local-port $p --port $p|unknown option '--port'"
        "info --port $p --channel 1|unknown option '--channel'"
        "info --port $p can1|unexpected argument 'can1'"
        "info 127.0.0.1:$p|give the device as --device 127.0.0.1:$p"
        "info --device 127.0.0.1:$p --port $p|give it or --address and --port, not both"
        "info --device 127.0.0.1|--device: '127.0.0.1' is not ADDRESS:PORT"
        "info --device bad_name:1|--device: 'bad_name' is neither a dotted IPv4 address nor a host name"
        "info --mode server --local-port $p --device 127.0.0.1:$p|in server mode devices connect to --local-port"
        "dump --port $p -t x|-t: 'x' is not a time stamp mode"
        "dump --port $p -s 0|-s: candump's option is not dump's; candump's silent mode: --quiet"
        "dump --port $p -D|-D: candump's option is not dump's"
        "dump --port $p -d|-d: candump's option is not dump's; dropped frames: --stats"
        "dump --port $p -r 4096|-r: candump's option is not dump's"
        "dump --port $p -S|-S: candump's option is not dump's"
        "dump --port $p -L -a|-a goes with the table"
        "dump --port $p -ta -H|choose one time for the table"
        "play --port $p -l 0 -I /dev/null|-l: must be at least 1"
        "play --port $p -I /dev/null|the log holds no frame to send"
        "play --port $p -I /nonexistent/log|-I: cannot read '/nonexistent/log': No such file or directory"
        "play --port $p vcan0=can0 -I /dev/null|'vcan0' names no channel"
        "frobnicate|unknown command 'frobnicate'"
    )
    local entry
    for entry in "${cases[@]}"; do
        local args=${entry%%|*} message=${entry#*|}
        # shellcheck disable=SC2086
        cw $args >"$WORK/bad.out" 2>"$WORK/bad.err"
        local status=$?
        expect_eq "$status" 2 "exit status of '$args'"
        expect_eq "$(wc -l <"$WORK/bad.err")" 2 "message lines of '$args'"
        grep -qF -- "$message" "$WORK/bad.err" || fail "'$args': message '$(head -1 "$WORK/bad.err")'"
        grep -q "^Try 'canwire" "$WORK/bad.err" || fail "'$args': no hint"
        [ ! -s "$WORK/bad.out" ] || fail "'$args' printed on stdout"
    done
    local sim_cases=(
        "|give exactly one of --listen"
        "--listen 0 --rate x|--rate: 'x' is not a number"
        "--listen 0 --error e7|expected KIND"
        "--listen 0 --error e1|kind e1 needs a detail"
        "--connect localhost:1|is not a dotted IPv4 address"
        "--listen 0 --devices 2|--devices goes with --connect"
        "--connect 127.0.0.1:1 --devices 1025|1025 is more than the 1024 devices a library in server mode serves"
        "--listen 0 --type 36 --channels 2|--channels: channel 2 does not exist"
        "--listen 0 --channels 4|--channels: channel 4 does not exist"
        "--listen 0 --bogus|unknown option '--bogus'"
    )
    for entry in "${sim_cases[@]}"; do
        local args=${entry%%|*} message=${entry#*|}
        # shellcheck disable=SC2086
        timeout 10 "$CANWIRE_SIM" $args >"$WORK/bad.out" 2>"$WORK/bad.err"
        expect_eq "$?" 2 "exit status of 'canwire-sim $args'"
        grep -qF -- "$message" "$WORK/bad.err" || fail "'canwire-sim $args': '$(head -1 "$WORK/bad.err")'"
    done
    # Validation came before any connection: the simulator saw none.
    sleep 0.2
    expect_eq "$(count_lines "$WORK/sim.out" 'open')" 0 "connections made by bad input"

    local command
    for command in dump send gen play info peers; do
        cw "$command" --help >"$WORK/help.out" 2>&1 || fail "$command --help"
        grep -q "^usage: canwire $command" "$WORK/help.out" || fail "$command --help text"
    done
    # Every help text fits 80 columns, the commands' (those added later too) and the simulator's.
    local listed
    listed=$(cw --help | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on = 0}')
    [ -n "$listed" ] || fail "canwire --help lists no commands"
    for command in "" $listed; do
        # shellcheck disable=SC2086
        cw $command --help >"$WORK/help.out" 2>&1 || fail "canwire $command --help"
        awk -v who="canwire $command --help" 'length($0) > 80 {print who ": line " NR " has " length($0) " columns: " $0; bad = 1}
            END {exit bad}' "$WORK/help.out" || fail "help wider than 80 columns"
    done
    timeout 10 "$CANWIRE_SIM" --help | awk 'length($0) > 80 {print "canwire-sim --help: " $0; bad = 1} END {exit bad}' ||
        fail "canwire-sim --help wider than 80 columns"
    cw --help | grep -q '^usage: canwire COMMAND' || fail "canwire --help"
    # How each command ends, and only the options it uses.
    cw dump --help | grep -q '^Runs until Ctrl-C' || fail "dump --help: how to stop"
    cw gen --help | grep -q '^Runs until Ctrl-C' || fail "gen --help: how to stop"
    cw dump --help | grep -q -- '--type 36|47 .*(default 47)' || fail "dump --help: default type"
    ! cw info --help | grep -q -- '--channel' || fail "info --help lists --channel"
    ! cw peers --help | grep -qE -- '--(address|port) ' || fail "peers --help lists client options"
    timeout 10 "$CANWIRE_SIM" --help | grep -q '^usage: canwire-sim' || fail "canwire-sim --help"
}

# Identifiers wider than their frame's format, every row of tests/data/wide_ids.txt:
# a raw host writes the packets to the simulator, which echoes them to two dumps.
# The table shows each id as received, marked; the log lines cut it to its width
# and say so once on stderr; --stats counts them.
case_wide_ids() {
    start_sim sim -v
    local table format kind id length data wide log
    table="$(dirname "$0")/../data/wide_ids.txt"
    local packets="" n=0 wide_ids=0 log_lines=() table_lines=()
    while read -r format kind id length data wide log; do
        case "$format" in '#'* | '') continue ;; esac
        local flags=0 shown=$id line
        [ "$format" = ext ] && flags=$((flags | 0x40))
        [ "$kind" = remote ] && flags=$((flags | 0x20))
        [ "$data" = - ] && data=""
        packets+=" $(can 0 "$id" "$(printf %x "$flags")" "$length" "$data")"
        log_lines+=("$log")
        [ "$format" = std ] && shown=$(printf '%03X' "$((16#$id))")
        line="  can0  $shown   [$length]  "
        if [ "$kind" = remote ]; then
            line+="remote request"
        else
            line+=$(echo "$data" | sed -E 's/(..)/\1 /g; s/ $//')
            line=${line%"${line##*[! ]}"}
        fi
        if [ "$wide" = wide ]; then
            line+="  (id wider than $([ "$format" = std ] && echo 11 || echo 29) bits)"
            wide_ids=$((wide_ids + 1))
        fi
        table_lines+=("$line")
        n=$((n + 1))
    done <"$table"
    [ "$n" -ge 10 ] || fail "the table of identifiers has only $n rows"
    cw dump --port "$SIM_PORT" -L --stats -n "$n" -T 8000 >"$WORK/log.out" 2>"$WORK/log.err" &
    local log_dump=$!
    BG_PIDS+=("$log_dump")
    cw dump --port "$SIM_PORT" --stats -n "$n" -T 8000 >"$WORK/table.out" 2>"$WORK/table.err" &
    local table_dump=$!
    BG_PIDS+=("$table_dump")
    wait_for 10 eval '[ "$(count_lines "$WORK/sim.out" "connection [0-9]+ open")" -ge 2 ]' ||
        fail "the dumps did not connect"
    sleep 0.3
    exec 3<>"/dev/tcp/127.0.0.1/$SIM_PORT" || fail "the raw host did not connect"
    send_hex 3 "$packets"
    wait "$log_dump" || fail "dump -L ended with an error"
    wait "$table_dump" || fail "dump ended with an error"
    exec 3>&-
    local i=0
    while IFS= read -r line; do
        [[ "$line" =~ ^\([0-9]+\.[0-9]{6}\)\ can0\ (.*)$ ]] || fail "not a log line: '$line'"
        expect_eq "${BASH_REMATCH[1]}" "${log_lines[$i]}" "log line $i"
        i=$((i + 1))
    done <"$WORK/log.out"
    expect_eq "$i" "$n" "log lines"
    i=0
    while IFS= read -r line; do
        expect_eq "$line" "${table_lines[$i]}" "table line $i"
        i=$((i + 1))
    done <"$WORK/table.out"
    expect_eq "$i" "$n" "table lines"
    expect_eq "$(count_lines "$WORK/log.err" 'log lines carry such ids cut to their width')" 1 "notes of dump -L"
    expect_eq "$(count_lines "$WORK/log.err" '^dump: can0: a standard frame with id 00000923, wider than 11 bits')" 1 \
        "the note names the first such frame"
    expect_eq "$(count_lines "$WORK/table.err" 'log lines carry')" 0 "notes of the table (which marks each)"
    local file
    for file in "$WORK/log.err" "$WORK/table.err"; do
        expect_eq "$(count_lines "$file" "^dump: $wide_ids of them with an id wider than its format")" 1 "count in $file"
    done
}

# The simulator out of descriptors (ulimit -n 256) while 400 devices connect: its
# failed accepts pause the listener (a failed accept leaves it readable, and a loop
# that tried again at once would spin at 100 % of a core), with one line on stderr;
# once the devices are gone it accepts again.
case_sim_descriptor_limit() {
    if [ -n "${CANWIRE_UBSAN:-}" ]; then
        echo "SKIPPED: UBSan's vptr check needs a descriptor of its own (a pipe), which this case takes away"
        exit 77
    fi
    bash -c 'ulimit -n 256 && exec "$@"' limited "$CANWIRE_SIM" --listen 0 --port-file "$WORK/limited.port" \
        >"$WORK/limited.out" 2>"$WORK/limited.err" &
    local limited=$!
    SIM_PIDS+=("$limited")
    wait_for 10 test -s "$WORK/limited.port" || fail "the limited simulator did not start"
    local port
    port=$(cat "$WORK/limited.port")
    start_sim_connect devices --connect "127.0.0.1:$port" --devices 400
    local devices=$SIM_PID
    wait_for 30 grep -q 'cannot accept a connection' "$WORK/limited.err" || fail "no line about the failed accept"
    # CPU time (user and system, in clock ticks) over two seconds of held connections.
    local ticks_per_second before after
    ticks_per_second=$(getconf CLK_TCK)
    before=$(awk '{ print $14 + $15 }' "/proc/$limited/stat")
    sleep 2
    after=$(awk '{ print $14 + $15 }' "/proc/$limited/stat")
    # Generous: a spinning loop takes all of the two seconds, this one about 2 %.
    [ $((after - before)) -lt "$ticks_per_second" ] ||
        fail "the simulator used $((after - before)) ticks of CPU in 2 s ($ticks_per_second a second)"
    expect_eq "$(count_lines "$WORK/limited.err" 'cannot accept a connection')" 1 "lines about the failed accept"
    expect_eq "$(wc -l <"$WORK/limited.err")" 1 "lines on stderr"
    # The devices go; their descriptors come free and the simulator accepts again.
    stop_sim "$devices"
    cw send --port "$port" -w 10000 -e 123#11 >"$WORK/send.out" 2>"$WORK/send.err" ||
        fail "no echo once descriptors came free"
    expect_eq "$(cat "$WORK/send.out")" "  can0  123   [1]  11" "echo after the limit"
}

# dump's filters as candump applies them: one dump per filter set, all watching
# the same frames sent by another process.
case_dump_filters() {
    start_sim sim -v --type 47
    # filters|expected lines (the table, joined by ;)
    local cases=(
        "can0|123 [1] 01;00000123 [1] 02;123 [0] remote request;00000123 [0] remote request;124 [1] 05;12345678 [1] 06"
        "can0,123:7FF|123 [1] 01;00000123 [1] 02;123 [0] remote request;00000123 [0] remote request"
        "can0,123:C00007FF|123 [1] 01"
        "can0,00000123:DFFFFFFF|00000123 [1] 02"
        "can0,12345678:DFFFFFFF|12345678 [1] 06"
        "can0,123~7FF|124 [1] 05;12345678 [1] 06"
        "can0,120:7F0,004:00F,j|124 [1] 05"
        "can0,123:C00007FF,124:7FF|123 [1] 01;124 [1] 05"
        "any,40000000:40000000|123 [0] remote request;00000123 [0] remote request"
        "123:C00007FF 124:7FF|123 [1] 01;124 [1] 05"
        "can0,0~0,#FFFFFFFF|"
    )
    local i=0 entry pids=()
    for entry in "${cases[@]}"; do
        # shellcheck disable=SC2086
        cw dump --port "$SIM_PORT" ${entry%%|*} -T 2000 >"$WORK/filter$i.out" 2>"$WORK/filter$i.err" &
        BG_PIDS+=($!)
        pids+=($!)
        i=$((i + 1))
        wait_for 10 grep -q "connection $i open" "$WORK/sim.out" || fail "dump $i did not connect"
    done
    sleep 0.2
    cw send --port "$SIM_PORT" 123#01 00000123#02 123#R 00000123#R 124#05 12345678#06 2>"$WORK/send.err" ||
        fail "send"
    i=0
    for entry in "${cases[@]}"; do
        wait "${pids[$i]}" || fail "dump ${entry%%|*} ended with an error"
        local want=${entry#*|} got
        got=$(sed -E 's/^  can[0-9]  //; s/ +/ /g' "$WORK/filter$i.out" | paste -sd ';')
        expect_eq "$got" "$want" "dump ${entry%%|*}"
        i=$((i + 1))
    done
}

# Error filters: #ERRMASK chooses the classes of error events shown.
case_error_filters() {
    start_sim sim --type 47 --channels 1 --error all --error e1:04:7f:80
    # filters|error lines expected
    local cases=(
        "can1,0~0,#40|1"
        "can1,#004|3"
        "can1,#0|0"
        "can1,0~0|13"
        "can1|13"
        "any,#080|9"
    )
    local entry
    for entry in "${cases[@]}"; do
        # shellcheck disable=SC2086
        cw dump --port "$SIM_PORT" ${entry%%|*} -T 1500 >"$WORK/errors.out" 2>"$WORK/errors.err" ||
            fail "dump ${entry%%|*}"
        expect_eq "$(count_lines "$WORK/errors.out" '^  can1  ERROR  ')" "${entry#*|}" "error lines of ${entry%%|*}"
    done
    cw dump --port "$SIM_PORT" can1,#40 -T 1500 >"$WORK/errors.out" 2>&1 || fail "dump can1,#40"
    grep -q 'bus off (code 0x20)' "$WORK/errors.out" || fail "the bus-off event under #40"

    # candump -l any,0~0,#FFFFFFFF: error frames, no data frames, into a log file.
    mkdir "$WORK/logs"
    (cd "$WORK/logs" && cw dump --port "$SIM_PORT" -l any,0~0,#FFFFFFFF -T 1500 >"$WORK/l.out" 2>"$WORK/l.err") ||
        fail "dump -l"
    local files=("$WORK"/logs/candump-*.log)
    expect_eq "${#files[@]}" 1 "log files written"
    [[ "${files[0]}" =~ /candump-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}\.log$ ]] || fail "log file name ${files[0]}"
    expect_eq "$(count_lines "${files[0]}" '^\([0-9]+\.[0-9]{6}\) can1 2[0-9A-F]{7}#[0-9A-F]{16}$')" 13 "error frames logged"
    expect_eq "$(wc -l <"${files[0]}")" 13 "lines logged"
    [ ! -s "$WORK/l.out" ] || fail "dump -l printed on stdout"
    grep -qF "note: logging to 'candump-" "$WORK/l.err" || fail "dump -l note: '$(cat "$WORK/l.err")'"
}

# candump's time stamp modes, written apart or together.
case_time_modes() {
    start_sim sim --channels 0 --rate 200 --length 1
    local modes=("-ta|^ \([0-9]{10}\.[0-9]{6}\)  can0  "
                 "-t a|^ \([0-9]{10}\.[0-9]{6}\)  can0  "
                 "-t|^ \([0-9]{10}\.[0-9]{6}\)  can0  "
                 "-tA|^ \([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\)  can0  "
                 "-td|^ \([0-9]{3}\.[0-9]{6}\)  can0  "
                 "-t z|^ \([0-9]{3}\.[0-9]{6}\)  can0  ")
    local entry
    for entry in "${modes[@]}"; do
        # shellcheck disable=SC2086
        cw dump --port "$SIM_PORT" ${entry%%|*} -n 6 -T 8000 >"$WORK/times.out" 2>"$WORK/times.err" ||
            fail "dump ${entry%%|*}"
        expect_eq "$(count_lines "$WORK/times.out" "${entry#*|}")" 6 "lines of dump ${entry%%|*}"
    done
    # z starts at zero and grows; d stays below z's total (frames come 5 ms apart).
    # A simulator that wakes late sends the frames it owes at one instant, with one
    # stamp: on a loaded machine ten frames (50 ms) can share a stamp, forty (200 ms)
    # hardly do.
    cw dump --port "$SIM_PORT" -tz -n 40 -T 8000 >"$WORK/z.out" 2>"$WORK/times.err" || fail "dump -tz"
    head -n 1 "$WORK/z.out" | grep -q '^ (000.000000)  can0' || fail "-tz does not start at zero: $(head -n 1 "$WORK/z.out")"
    local previous=-1 line micros
    while IFS= read -r line; do
        micros=$(echo "$line" | sed -E 's/^ \(([0-9]+)\.([0-9]{6})\).*/\1\2/' | sed 's/^0*//')
        micros=${micros:-0}
        [ "$micros" -ge "$previous" ] || fail "-tz goes back at '$line'"
        previous=$micros
    done <"$WORK/z.out"
    [ "$previous" -gt 0 ] || fail "-tz did not advance over 40 frames"
    cw dump --port "$SIM_PORT" -td -n 10 -T 8000 >"$WORK/d.out" 2>"$WORK/times.err" || fail "dump -td"
    head -n 1 "$WORK/d.out" | grep -q '^ (000.000000)  can0' || fail "-td does not start at zero"
    [ "$(count_lines "$WORK/d.out" '^ \(000\.[0-9]{6}\)  can0')" -eq 10 ] || fail "-td deltas of a second or more"
}

# cangen's syntax: length and data modes, fractional gaps, bursts, clustered
# flags and -v; the frames printed are the frames the simulator received.
case_gen_modes() {
    start_sim sim --no-echo -v
    # arguments|expected -v lines (joined by ;)
    local cases=(
        "-n 3 -v -I 123 -L 2 -D 1122 -g 0.5|  can0  123#11.22;  can0  123#11.22;  can0  123#11.22"
        "-n 10 -vv -I 42A -L i -D i -g 0|  can0  42A   [1]  00;  can0  42A   [2]  01 00;  can0  42A   [3]  02 00 00;  can0  42A   [4]  03 00 00 00;  can0  42A   [5]  04 00 00 00 00;  can0  42A   [6]  05 00 00 00 00 00;  can0  42A   [7]  06 00 00 00 00 00 00;  can0  42A   [8]  07 00 00 00 00 00 00 00;  can0  42A   [1]  08;  can0  42A   [2]  09 00"
        "-n 2 -qev -I i -L 0 -D r -g 0|  can0  00000000#;  can0  00000001#"
        "-n 4 -c 2 -g 50 -v -I 7 -L 1 -D AA|  can0  007#AA;  can0  007#AA;  can0  007#AA;  can0  007#AA"
        "-n 2 -vR -I 100 -L 3 -g 0|  can0  100#R3;  can0  100#R3"
        "-n 1 -vvv -I 1 -L 2 -D 4142 -g 0|  can0  001   [2]  41 42                     'AB'"
        "-n 2 -ix -v -I 5 -L 0 -D r -g 0 can1|  can1  005#;  can1  005#"
    )
    local entry total=0
    for entry in "${cases[@]}"; do
        # shellcheck disable=SC2086
        cw gen --port "$SIM_PORT" -q ${entry%%|*} >"$WORK/gen.out" 2>"$WORK/gen.err" || fail "gen ${entry%%|*}"
        expect_eq "$(paste -sd ';' "$WORK/gen.out")" "${entry#*|}" "gen ${entry%%|*}"
        total=$((total + $(wc -l <"$WORK/gen.out")))
    done
    # Defaults as cangen's: random identifiers, lengths and data.
    cw gen --port "$SIM_PORT" -n 40 -g 0 -v -q >"$WORK/defaults.out" 2>"$WORK/gen.err" || fail "gen defaults"
    total=$((total + 40))
    [ "$(sort -u "$WORK/defaults.out" | wc -l)" -ge 35 ] || fail "default frames are not random"
    [ "$(sed -E 's/.*#//' "$WORK/defaults.out" | awk '{ print length($0) }' | sort -u | wc -l)" -ge 3 ] ||
        fail "default lengths are not random"
    # A short run prints no rate; a paced one (25 frames/s) a rate of that order.
    cw gen --port "$SIM_PORT" -n 5 -g 0 >/dev/null 2>"$WORK/short.err" || fail "gen -n 5 -g 0"
    total=$((total + 5))
    grep -qE '^gen: 5 frames sent in [0-9]+\.[0-9]{3} s, 0 failed$' "$WORK/short.err" ||
        fail "short run summary: '$(tail -n 1 "$WORK/short.err")'"
    cw gen --port "$SIM_PORT" -n 6 -g 40 >/dev/null 2>"$WORK/paced.err" || fail "gen -n 6 -g 40"
    total=$((total + 6))
    local rate
    rate=$(sed -nE 's/^gen: 6 frames sent in [0-9.]+ s, ([0-9]+) frames\/s, 0 failed$/\1/p' "$WORK/paced.err")
    [ -n "$rate" ] && [ "$rate" -ge 3 ] && [ "$rate" -le 100 ] || fail "paced run summary: '$(tail -n 1 "$WORK/paced.err")'"
    stop_sim "$SIM_PID"
    grep -qE "received [0-9]+ heartbeats?, $total frames" "$WORK/sim.out" ||
        fail "the simulator did not receive the $total frames: '$(tail -n 1 "$WORK/sim.out")'"
}

# A send or gen that exits right after its last frame loses none of them: the
# close ends the stream after them and reads the echoes still on their way, so
# nothing resets the connection under the frames. Ten runs, each to an echoing
# simulator, each frame counted there.
case_exit_keeps_frames() {
    start_sim sim
    local run
    for run in 1 2 3 4 5; do
        cw send --port "$SIM_PORT" -r 400 "123#0$run" 2>"$WORK/send.err" || fail "send run $run: $(cat "$WORK/send.err")"
        cw gen --port "$SIM_PORT" --gap 0 -n 600 -q 2>"$WORK/gen.err" || fail "gen run $run: $(cat "$WORK/gen.err")"
    done
    stop_sim "$SIM_PID"
    grep -qE 'received [0-9]+ heartbeats, 5000 frames' "$WORK/sim.out" ||
        fail "frames lost at exit: $(grep 'received' "$WORK/sim.out")"
}

# now_ms: the wall clock in milliseconds, for the generous bounds below.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# log_ms FILE N: the time of the Nth log line of FILE, in milliseconds.
log_ms() { sed -n "$2p" "$1" | sed -E 's/^\(([0-9]+)\.([0-9]{3}).*/\1\2/'; }

# play sends a -L log with its timing: order kept, the log's gaps kept at least
# roughly (a loaded machine only ever lengthens them), -t and -g without them,
# loops, and canplayer's assignments.
case_play_timing() {
    start_sim sim -v
    printf '%s\n' "(1700000050.000000) can0 101#01" "(1700000050.400000) can1 102#02" \
        "(1700000051.200000) can0 103#03" "(1700000051.200000) can0 20000088#0000000000C87F80" \
        "(1700000051.200000) can1 104#04" >"$WORK/drive.log"
    cw dump --port "$SIM_PORT" --channel 0,1 -L -n 4 -T 15000 >"$WORK/dump.out" 2>"$WORK/dump.err" &
    BG_PIDS+=($!)
    local dump=$!
    wait_for 10 grep -q "connection 1 open" "$WORK/sim.out" || fail "dump did not connect"
    sleep 0.2
    local start end
    start=$(now_ms)
    cw play --port "$SIM_PORT" -I "$WORK/drive.log" >"$WORK/play.out" 2>"$WORK/play.err" || fail "play"
    end=$(now_ms)
    wait "$dump" || fail "dump ended with an error"
    grep -q '1 error frames of the log left out' "$WORK/play.err" || fail "play: no note of the error frame"
    # The log spans 1.2 s: play cannot take less, and takes nowhere near 20 s.
    [ $((end - start)) -ge 1100 ] && [ $((end - start)) -lt 20000 ] || fail "play took $((end - start)) ms for 1.2 s"
    sed -E 's/^\([0-9.]+\) //' "$WORK/dump.out" | sort >"$WORK/frames.txt"
    expect_eq "$(cat "$WORK/frames.txt")" $'can0 101#01\ncan0 103#03\ncan1 102#02\ncan1 104#04' "frames played"
    expect_eq "$(sed -n 1p "$WORK/dump.out" | sed -E 's/^\([0-9.]+\) //')" "can0 101#01" "first frame first"
    local t1 t2 t3
    t1=$(log_ms "$WORK/dump.out" 1)
    t2=$(log_ms "$WORK/dump.out" "$(grep -n '102#02' "$WORK/dump.out" | cut -d: -f1)")
    t3=$(log_ms "$WORK/dump.out" "$(grep -n '103#03' "$WORK/dump.out" | cut -d: -f1)")
    # The simulator stamps each frame as it reads it; a stall there can bunch them,
    # so the gaps are asked to be half the log's at least, and in order.
    [ $((t2 - t1)) -ge 200 ] || fail "the second frame came $((t2 - t1)) ms after the first (0.4 s in the log)"
    [ $((t3 - t1)) -ge 600 ] && [ "$t3" -gt "$t2" ] || fail "the third frame came $((t3 - t1)) ms after the first"

    # Without timing: a log of 20 s is sent at once; -g 150 spaces three frames.
    printf '(10.000000) can0 201#01\n(30.000000) can0 202#02\n' >"$WORK/long.log"
    start=$(now_ms)
    cw play --port "$SIM_PORT" -t -I "$WORK/long.log" 2>"$WORK/play.err" || fail "play -t"
    end=$(now_ms)
    [ $((end - start)) -lt 10000 ] || fail "play -t took $((end - start)) ms for a 20 s log"
    printf '(10.0) can0 301#01\n(10.0) can0 302#02\n(10.0) can0 303#03\n' >"$WORK/gap.log"
    start=$(now_ms)
    cw play --port "$SIM_PORT" -g 150 -I "$WORK/gap.log" 2>"$WORK/play.err" || fail "play -g 150"
    end=$(now_ms)
    [ $((end - start)) -ge 290 ] || fail "play -g 150 sent three frames in $((end - start)) ms"

    # Three loops from standard input, the log's can0 on channel 2 (can2=can0), -v.
    cw dump --port "$SIM_PORT" --channel 2 -L -n 6 -T 15000 >"$WORK/loops.out" 2>"$WORK/dump.err" &
    BG_PIDS+=($!)
    dump=$!
    wait_for 10 grep -q "connection 5 open" "$WORK/sim.out" || fail "the second dump did not connect"
    sleep 0.2
    printf '(1.0) can0 401#01\n(1.1) can0 402#02\n(1.1) can1 4FF#FF\n' |
        cw play --port "$SIM_PORT" -l 3 -v can2=can0 >"$WORK/play.out" 2>"$WORK/play.err" || fail "play -l 3"
    wait "$dump" || fail "dump of the loops"
    expect_eq "$(sed -E 's/^\([0-9.]+\) //' "$WORK/loops.out" | tr '\n' ' ')" \
        "can2 401#01 can2 402#02 can2 401#01 can2 402#02 can2 401#01 can2 402#02 " "three loops on channel 2"
    expect_eq "$(count_lines "$WORK/play.out" '^  can2  40[12]   \[1\]  0[12]$')" 6 "play -v lines"
    grep -qE '^play: 6 frames sent in [0-9.]+ s$' "$WORK/play.err" || fail "play -v summary: $(cat "$WORK/play.err")"
}

# A malformed line stops play before the device is opened: status 2, the line's
# number, nothing sent.
case_play_refuses() {
    start_sim sim -v
    local cases=(
        $'(1.0) can0 123#11\n(1.1) can0 123#22\n(x) can0 123#33|line 3: the time \'(x)\' is not'
        $'(1.0) can0 123#11\n\n(1.2) can0 800#11|line 3: '
        $'(1.0) can0 123#11\n(1.2) can0 123##0112|line 2: '
        $'(1.0) can0 123#11\n(1.2) can5 123#11|line 2: channel 5 does not exist'
        $'(1.0) can0 123#11 Q|line 1: \'Q\' after the frame is no direction'
    )
    local entry
    for entry in "${cases[@]}"; do
        local log=${entry%%|*} message=${entry#*|}
        printf '%s\n' "$log" >"$WORK/bad.log"
        cw play --port "$SIM_PORT" -I "$WORK/bad.log" >"$WORK/bad.out" 2>"$WORK/bad.err"
        expect_eq "$?" 2 "exit status for '$message'"
        grep -qF -- "$message" "$WORK/bad.err" || fail "play: '$(head -1 "$WORK/bad.err")', wanted '$message'"
        [ ! -s "$WORK/bad.out" ] || fail "play printed on stdout"
    done
    sleep 0.2
    expect_eq "$(count_lines "$WORK/sim.out" 'open')" 0 "connections made by malformed logs"
}

# dump writes a line when the link is lost and one when it is back, also when the
# reconnection comes between two looks at the link (a drop every second, at once
# reconnected).
case_link_lines() {
    start_sim sim --channels 0 --rate 50 --drop-after-seconds 1
    cw dump --port "$SIM_PORT" -L -n 220 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" || fail "dump"
    local lost back
    lost=$(count_lines "$WORK/dump.err" '^dump: link lost: ')
    back=$(count_lines "$WORK/dump.err" '^dump: link back: connection [0-9]+$')
    [ "$lost" -ge 2 ] || fail "only $lost 'link lost' lines in about 4 s of drops every second"
    [ "$back" -ge $((lost - 1)) ] && [ "$back" -le "$lost" ] || fail "$lost losses but $back returns"
    # Each return follows its loss.
    grep -E '^dump: link (lost|back)' "$WORK/dump.err" | awk '
        /lost/ { if (down) bad = 1; down = 1 } /back/ { if (!down) bad = 1; down = 0 } END { exit bad }' ||
        fail "loss and return lines out of order"
}

# dump -n counts every line it writes: error events, markers and reports too.
case_dump_count_lines() {
    start_sim sim --channels 1 --no-echo --error all --marker --report
    cw dump --port "$SIM_PORT" --channel 1 -n 5 -T 8000 >"$WORK/dump.out" 2>"$WORK/dump.err" || fail "dump -n 5"
    expect_eq "$(wc -l <"$WORK/dump.out")" 5 "lines of dump -n 5 with events only"
    cw dump --port "$SIM_PORT" --channel 1 -L -n 3 -T 8000 >"$WORK/log.out" 2>"$WORK/dump.err" || fail "dump -L -n 3"
    expect_eq "$(count_lines "$WORK/log.out" '^\([0-9]+\.[0-9]{6}\) can1 2000[0-9A-F]{4}#[0-9A-F]{16}$')" 3 \
        "error log lines of dump -L -n 3"
}

# The device by name, by --device and by CANWIRE_DEVICE; what the failures say.
case_device_and_hints() {
    start_sim sim -v --serial-text NAMED
    cw info --device "localhost:$SIM_PORT" >"$WORK/info.out" 2>"$WORK/info.err" || fail "info --device localhost"
    grep -q '^serial: NAMED$' "$WORK/info.out" || fail "info by host name"
    grep -q '^channels: 4 (type 47' "$WORK/info.out" || fail "info's channel line: $(grep channels "$WORK/info.out")"
    CANWIRE_DEVICE="127.0.0.1:$SIM_PORT" cw send -e 123#11 >"$WORK/env.out" 2>"$WORK/env.err" || fail "CANWIRE_DEVICE"
    expect_eq "$(cat "$WORK/env.out")" "  can0  123   [1]  11" "echo through CANWIRE_DEVICE"
    CANWIRE_DEVICE="127.0.0.1:1" cw send --device "localhost:$SIM_PORT" -e 123#12 >/dev/null 2>"$WORK/env.err" ||
        fail "--device over CANWIRE_DEVICE"
    cw dump --device "127.0.0.1:$SIM_PORT" -a -x -n 1 -T 8000 >"$WORK/ax.out" 2>"$WORK/dump.err" &
    BG_PIDS+=($!)
    local dump=$!
    wait_for 10 grep -q "connection 4 open" "$WORK/sim.out" || fail "dump -a -x did not connect"
    sleep 0.2
    cw send --port "$SIM_PORT" 321#4142 2>"$WORK/send.err" || fail "send for -a -x"
    wait "$dump" || fail "dump -a -x"
    expect_eq "$(cat "$WORK/ax.out")" "  can0  RX - -  321   [2]  41 42                     'AB'" "dump -a -x"

    # A 2-channel device drops what is sent to channel 3: the failure says so.
    start_sim two --type 36
    cw send --port "$SIM_PORT" --channel 3 -e -w 300 123#11 >/dev/null 2>"$WORK/two.err"
    expect_eq "$?" 1 "send -e to a channel the device lacks"
    grep -qF '0 of 1 frames came back within 300 ms (a 2-channel device, type 36, has no channel 3' "$WORK/two.err" ||
        fail "no hint: $(cat "$WORK/two.err")"
    # Refused, and a port in use: the OS's reason once, with the hint that fits.
    local port
    port=$(free_port)
    cw info --port "$port" >/dev/null 2>"$WORK/refused.err"
    expect_eq "$?" 1 "info against nothing"
    grep -qF "cannot connect to the device at 127.0.0.1:$port: connection refused by 127.0.0.1:$port (nothing listens there" \
        "$WORK/refused.err" || fail "refusal: $(cat "$WORK/refused.err")"
    cw info --mode server --local-port "$SIM_PORT" -w 100 >/dev/null 2>"$WORK/inuse.err"
    expect_eq "$?" 1 "info on a port in use"
    grep -qE "^canwire info: cannot listen on port $SIM_PORT: [^:]+ \(another program listens there" "$WORK/inuse.err" ||
        fail "port in use: $(cat "$WORK/inuse.err")"
    expect_eq "$(grep -o 'cannot listen' "$WORK/inuse.err" | wc -l)" 1 "the listen failure said once"
    cw info --device "no-such-host.invalid:1" >/dev/null 2>"$WORK/name.err"
    expect_eq "$?" 1 "info with a name that does not resolve"
    grep -q "cannot find the address of 'no-such-host.invalid': " "$WORK/name.err" || fail "name: $(cat "$WORK/name.err")"
    # Server mode without a device: info fails instead of printing an empty record.
    port=$(free_port)
    cw info --mode server --local-port "$port" -w 300 >"$WORK/lonely.out" 2>"$WORK/lonely.err"
    expect_eq "$?" 1 "info in server mode without a device"
    grep -q "no device connected within 300 ms to port $port" "$WORK/lonely.err" || fail "lonely: $(cat "$WORK/lonely.err")"
}

"case_$CASE"
finish
echo "PASS: $CASE"
