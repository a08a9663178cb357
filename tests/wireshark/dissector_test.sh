#!/usr/bin/env bash
# Tests of the Wireshark dissector tools/wireshark/canwire.lua through tshark. One
# case per CTest test: dissector_test.sh CASE LUA_FILE CANWIRE CANWIRE_SIM.
#   corner_cases  captures built with text2pcap, byte for byte, so nothing depends on timing
#   live_capture  tcpdump on loopback while canwire talks to canwire-sim (needs root)
# A Lua error does not change tshark's exit status: every run's standard error is
# kept and checked, and every capture is filtered for Lua errors and malformed packets.
# Threading: one shell per case; every background process is recorded and stopped.

CASE=$1
LUA=$2
CANWIRE=$3
CANWIRE_SIM=$4  # read by lib.sh
export CANWIRE_SIM
# shellcheck source=../tools/lib.sh
. "$(dirname "$0")/../tools/lib.sh"

SKIP=77  # CTest's SKIP_RETURN_CODE

skip() {
    echo "SKIPPED: $*"
    exit "$SKIP"
}

for tool in tshark text2pcap; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian package tshark; scripts/test-all.sh installs it)"
done

# The dissector must load before anything else is worth reading.
tshark -G protocols -X "lua_script:$LUA" 2>"$WORK/load.err" | grep -q $'\tcanwire$' ||
    fail "$LUA does not load: $(grep -v 'Running as user' "$WORK/load.err" | head -3)"

# ts CAPTURE TSHARK_ARGS...: tshark with the dissector; standard error is collected.
ts() {
    local capture=$1
    shift
    tshark -n -X "lua_script:$LUA" -r "$capture" "$@" 2>>"$WORK/tshark.err"
}

# check_clean CAPTURE ARGS...: no Lua error and no malformed packet in the capture
# (CLEAN_FILTER names what counts as a fault).
check_clean() {
    local bad
    bad=$(ts "$@" -Y "${CLEAN_FILTER:-_ws.lua.error || _ws.malformed}" -T fields -e frame.number | tr '\n' ' ')
    [ -z "$bad" ] || fail "Lua error or malformed packet in frames $bad of $1"
    # tshark warns about running as root; anything else on standard error is a fault.
    if grep -v 'Running as user "root"' "$WORK/tshark.err" | grep -q .; then
        fail "tshark wrote to standard error: $(grep -v 'Running as user' "$WORK/tshark.err" | head -5)"
    fi
}

# bytes HEX FROM COUNT: COUNT bytes of spaced hex from byte FROM.
bytes() {
    local a
    read -r -a a <<<"$1"
    echo "${a[@]:$2:$3}"
}

# corner NAME FIELDS [TSHARK_OPTIONS...] < case: builds a capture from the lines
# "> HEX" (one segment from the host, port 50000, to the device, port 4001) and
# "< HEX" (device to host), reads it with -d tcp.port==4001,canwire, and compares the
# FIELDS of every frame, joined by '|', with the lines "= EXPECTED".
corner() {
    local name=$1 fields=$2
    shift 2
    local input="$WORK/case.txt" expected="$WORK/case.expected" actual="$WORK/case.actual"
    local capture="$WORK/case-${name// /_}.pcapng"
    : >"$input"
    : >"$expected"
    local line
    while IFS= read -r line; do
        case "$line" in
            '> '*) echo "I 000000 ${line:2}" >>"$input" ;;
            '< '*) echo "O 000000 ${line:2}" >>"$input" ;;
            '= '*) echo "${line:2}" >>"$expected" ;;
            '' | '#'*) ;;
            *) fail "$name: bad case line '$line'" ;;
        esac
    done
    text2pcap -q -D -T 50000,4001 "$input" "$capture" >"$WORK/text2pcap.log" 2>&1 || fail "$name: text2pcap"
    local args=() field
    for field in $fields; do args+=(-e "$field"); done
    # Once in one pass, once in two (as the GUI dissects a frame again when it is
    # clicked): the same tree both times.
    local pass
    for pass in "" -2; do
        ts "$capture" $pass -d tcp.port==4001,canwire "$@" -T fields -E separator='|' "${args[@]}" >"$actual"
        if ! diff "$expected" "$actual" >"$WORK/case.diff"; then
            echo "--- $name ${pass:+(two passes)}: expected / actual ($fields)" >&2
            cat "$WORK/case.diff" >&2
            fail "$name${pass:+ in two passes}"
        fi
    done
    check_clean "$capture" -d tcp.port==4001,canwire "$@"
}

# Two CAN packets: channel 0, id 123, data 11 22; channel 1, extended id 456, remote,
# send mode 1, time stamp 10.
EXAMPLE1="aa 01 ac 14 00 00 00 00 00 00 01 23 00 00 00 02 11 22 00 00 00 00 00 00"
EXAMPLE2="aa 01 87 14 00 00 00 0a 00 00 04 56 00 61 01 00 00 00 00 00 00 00 00 00"
HEARTBEAT="aa 03 a8 01 00"
MARKER="aa 05 af 00"

case_corner_cases() {
    # can.id is printed in decimal: 291 = 0x123, 1110 = 0x456.
    corner "frames both ways" \
        "frame.number canwire.direction canwire.can.channel can.id can.flags.xtd can.flags.rtr can.len \
         canwire.can.flags.send_mode canwire.can.timestamp canwire.checksum.status _ws.col.Info" <<EOF
> $EXAMPLE1
< $EXAMPLE2
= 1|1|0|291|0|0|2|0|0|1|host → device  CAN ch0 123 [2] 11 22
= 2|2|1|1110|1|1|0|1|10|1|device → host  CAN ch1 00000456 [0] remote request
EOF

    # Without a SYN in the capture the Decode As port is the listener's; in server
    # mode (the preference) the listener is the host.
    corner "server mode" "frame.number canwire.direction _ws.col.Info" -o canwire.devices_connect:TRUE <<EOF
> $EXAMPLE1
< $HEARTBEAT
= 1|2|device → host  CAN ch0 123 [2] 11 22
= 2|1|host → device  HEARTBEAT
EOF

    # Three bytes hold a header back; the packet completes in the third segment.
    corner "split over three segments" "frame.number canwire.type can.id tcp.segment.count tcp.segment" <<EOF
> $(bytes "$EXAMPLE1" 0 3)
> $(bytes "$EXAMPLE1" 3 8)
> $(bytes "$EXAMPLE1" 11 13)
= 1||||
= 2||||
= 3|1|291|3|1,2,3
EOF

    # With TCP's reassembly turned off every segment stands alone, as the receiver
    # would see it if it never got the rest.
    corner "without TCP reassembly" "frame.number canwire.incomplete canwire.skipped" \
        -o tcp.desegment_tcp_streams:FALSE <<EOF
> $(bytes "$EXAMPLE1" 0 3)
> $(bytes "$EXAMPLE1" 3 8)
> $(bytes "$EXAMPLE1" 11 13)
= 1|1|
= 2||1400000000000001
= 3||23000000021122000000000000
EOF

    local a b c
    a=$(can 1 200 0 1 01)
    b=$(can 1 201 0 1 02)
    c=$(can 1 7ff 0 8 0102030405060708)
    corner "two packets and part of a third" "frame.number canwire.type can.id _ws.col.Info" <<EOF
< $a $b $(bytes "$c" 0 10)
< $(bytes "$c" 10 14) $MARKER
= 1|1,1|512,513|device → host  CAN ch1 200 [1] 01, CAN ch1 201 [1] 02
= 2|1,5|2047|device → host  CAN ch1 7FF [8] 01 02 03 04 05 06 07 08, MARKER
EOF

    # The receiver's rules: noise before a sync byte is skipped; a false sync (type
    # AA) and type 7, even with a right checksum, drop their 0xAA at once; a wrong
    # checksum drops the 0xAA only, once the whole packet is in.
    corner "resynchronisation" \
        "frame.number canwire.skipped canwire.type canwire.checksum.status _ws.col.Info" <<EOF
< 00 13 aa aa 05 af 00
< aa 07 ad 00 $MARKER
> aa 03 a9 01 00 $HEARTBEAT
= 1|0013,aa|5|1|device → host  [2 bytes skipped], [unknown type 0xAA], MARKER
= 2|aa,07ad00|5|1|device → host  [unknown type 0x07], [3 bytes skipped], MARKER
= 3|aa,03a90100|3,3|0,1|host → device  [wrong checksum], [4 bytes skipped], HEARTBEAT
EOF
    local capture="$WORK/case-resynchronisation.pcapng"
    expect_eq "$(ts "$capture" -d tcp.port==4001,canwire -Y canwire.checksum.bad -T fields -e _ws.expert.message |
        grep -c 'Wrong checksum 0xA9 (calculated 0xA8)')" 1 "expert info of the wrong checksum"
    expect_eq "$(ts "$capture" -d tcp.port==4001,canwire -Y canwire.type.unknown -T fields -e frame.number |
        tr '\n' ' ')" "1 2 " "expert info of the unknown types"

    # A false sync with a valid type and L = 255 holds the packets behind it until
    # 259 bytes are in; then its checksum fails and all of them decode.
    local first="aa 01 00 ff" second="" i
    for i in 0 1 2 3 4; do first+=" $(can 0 10$i 0 1 0$i)"; done
    for i in 5 6 7 8 9 a; do second+=" $(can 0 10$i 0 1 0$i)"; done
    corner "false sync with a long length" "frame.number canwire.skipped canwire.checksum.status can.id" <<EOF
> $first
> $second
= 1|||
= 2|aa,0100ff|0,1,1,1,1,1,1,1,1,1,1,1|256,257,258,259,260,261,262,263,264,265,266
EOF

    # Wireshark's AUTOSAR NM claims CAN identifier 0 and calls a frame without data
    # bytes malformed; that stays in its own tree, and the packets behind it decode.
    CLEAN_FILTER=_ws.lua.error corner "malformed above CAN" "frame.number canwire.type can.id _ws.col.Info" <<EOF
< $(can 0 0 0 0 "") $MARKER $(can 0 1 0 0 "")
= 1|1,5,1|0,1|device → host  CAN ch0 000 [0], MARKER, CAN ch0 001 [0]
EOF

    # A protocol above CAN that decodes a frame writes its own Info text (AUTOSAR
    # NM on identifier 0 with data: "NM (CBV: ...)"); the Info column keeps ours
    # alone, whether the frame is the packet's last, followed by another packet, or
    # in a frame of its own.
    corner "info above CAN" "frame.number can.id _ws.col.Info" <<EOF
< $(can 0 0 0 2 "0000")
< $(can 0 0 0 8 "0102030405060708") $MARKER $(can 1 123 0 1 "ff")
= 1|0|device → host  CAN ch0 000 [2] 00 00
= 2|0,291|device → host  CAN ch0 000 [8] 01 02 03 04 05 06 07 08, MARKER, CAN ch1 123 [1] FF
EOF

    # More CAN frames in one segment than Wireshark's layer limit allows: the first
    # 200 go on to the CAN dissector, all 300 keep our fields.
    local many=""
    for ((i = 0; i < 300; i++)); do many+=" $(can 0 "$(printf %x $((0x100 + i)))" 0 1 01)"; done
    corner "more frames than the layer limit" "frame.number" <<EOF
> $many
= 1
EOF
    expect_eq "$(ts "$WORK/case-more_frames_than_the_layer_limit.pcapng" -d tcp.port==4001,canwire -T fields \
        -e can.id -e canwire.can.id -e canwire.can.not_handed_on |
        awk -F'\t' '{ print split($1, a, ","), split($2, b, ","), split($3, c, ",") }')" "200 300 100" \
        "CAN frames handed on"

    # Short payloads are flagged and handed to nobody; a length above 8 shows as
    # 8 bytes in the CAN frame while our field keeps the 15.
    corner "short payloads, long length code" \
        "frame.number canwire.can.short canwire.report.short can.id canwire.can.length can.len _ws.col.Info" <<EOF
< $(pkt 01 "00000000 00000123 0000 00 02 1122") $(pkt 02 "00000001")
< $(can 0 7ff 0 f 0102030405060708)
= 1|1|1||||device → host  CAN (short, ignored), REPORT (short, ignored)
= 2|||2047|15|8|device → host  CAN ch0 7FF [15] 01 02 03 04 05 06 07 08
EOF
    expect_eq "$(ts "$WORK/case-short_payloads,_long_length_code.pcapng" -d tcp.port==4001,canwire \
        -Y 'canwire.can.short && canwire.report.short' -T fields -e _ws.expert.message)" \
        "CAN packet payload is 14 bytes, shorter than 20: the library ignores it,Report payload is 4 bytes, shorter than 24: the library ignores it" \
        "expert infos of short payloads"

    # Report fields; serial bytes (the library keeps 20 of these 25, as hex); a serial
    # text with a NUL byte; the heartbeat.
    corner "report, serial, heartbeat" \
        "frame.number canwire.report.dword0 canwire.report.dword2 canwire.report.word0 canwire.report.word5 \
         canwire.serial.bytes canwire.serial.hex canwire.serial.text canwire.heartbeat _ws.col.Info" <<EOF
< $(pkt 02 "00000001 00000002 00000003 0004 0005 0006 0007 0008 0009")
< $(pkt 04 "0102030405060708090a0b0c0d0e0f101112131415161718ab")
< $(pkt 06 "43572d53494d003031")
> $HEARTBEAT
= 1|0x00000001|0x00000003|0x0004|0x0009|||||device → host  REPORT
= 2|||||0102030405060708090a0b0c0d0e0f101112131415161718ab|0102030405060708090A0B0C0D0E0F1011121314|||device → host  SERIAL_BYTES 0102030405060708090A0B0C0D0E0F1011121314
= 3|||||||CW-SIM\x0001||device → host  SERIAL_TEXT "CW-SIM\x0001"
= 4||||||||0x00|host → device  HEARTBEAT
EOF

    # Error events: the host's code, and the SocketCAN error frame where one fits.
    # Flags 0080 mark an error packet; data bytes 0, 1, 3 and 4 are kind, detail and
    # the two counter bytes.
    corner "error events" \
        "frame.number canwire.error.kind canwire.error.code canwire.error.code_data can.flags.err can.err.prot \
         can.err.buserror can.err.busoff can.err.ctrl.rx_overflow can.err.ctrl.rx_warning can.err.ctrl_specific \
         _ws.col.Info" <<EOF
< $(can 1 0 80 8 e104007f80)
< $(can 2 0 80 8 e140)
< $(can 0 0 80 3 e2)
< $(can 0 0 80 8 e4)
< $(can 0 0 80 8 e6)
< $(can 0 0 80 8 e103)
< $(can 0 0 80 2 e101)
= 1|0xe1|0x00000004|0xc87f80|1|1|1|0|||c8 7f 80|device → host  ERROR ch1 bus error (code 0x04) data C8 7F 80
= 2|0xe1|0x00000001|0x000000|1|0|0|0|1|0|00 00 00|device → host  ERROR ch2 overflow (code 0x01) data 00 00 00
= 3|0xe2|0x00000002|0x000000|1|0|0|0|0|1|00 00 00|device → host  ERROR ch0 error warning (code 0x02) data 00 00 00
= 4|0xe4|0x00000020|0x000000|1|0|0|1|||00 00 00|device → host  ERROR ch0 bus off (code 0x20) data 00 00 00
= 5|0xe6|0x00000000|0x000000||||||||device → host  ERROR ch0 kind E6: no event
= 6|0xe1|0x00000000|0x000000||||||||device → host  ERROR ch0 kind E1: no event
= 7|0xe1|0x00000000|0x000000||||||||device → host  ERROR ch0 kind E1: no event
EOF

    # Every row of the shared table of error events (tests/data/error_events.txt):
    # the record the host gets and the SocketCAN error frame, byte for byte.
    local table row=0
    table="$(dirname "$0")/../data/error_events.txt"
    local channel kind detail length b3 b4 code d0 d1 d2 id data
    {
        while read -r channel kind detail length b3 b4 code d0 d1 d2 id data; do
            case "$channel" in '#'* | '') continue ;; esac
            row=$((row + 1))
            echo "< $(can "$channel" 0 80 "$length" "${kind}${detail}00${b3}${b4}")"
            if [ "$code" = - ]; then
                echo "= $row|0x00000000||"
            else
                echo "= $row|0x000000${code,,}|0x${id,,}|${data,,}"
            fi
        done <"$table"
    } >"$WORK/table.case"
    [ "$row" -ge 10 ] || fail "the error event table has only $row rows"
    corner "error event table" \
        "frame.number canwire.error.code canwire.error.socketcan_id canwire.error.socketcan_data" <"$WORK/table.case"

    # Every row of the shared table of identifiers against their format
    # (tests/data/wide_ids.txt): our field keeps the id as received, the CAN
    # dissector gets it cut to its width with the frame's own flags, and an id wider
    # than its format carries the expert info.
    local format kind wide log flags
    row=0
    table="$(dirname "$0")/../data/wide_ids.txt"
    {
        while read -r format kind id length data wide log; do
            case "$format" in '#'* | '') continue ;; esac
            row=$((row + 1))
            flags=0
            [ "$format" = ext ] && flags=$((flags | 0x40))
            [ "$kind" = remote ] && flags=$((flags | 0x20))
            [ "$data" = - ] && data=""
            echo "< $(can 0 "$id" "$(printf %x "$flags")" "$length" "$data")"
            local cut=$((16#$id & 0x7FF)) xtd=0 rtr=0 mark=""
            [ "$format" = ext ] && cut=$((16#$id & 0x1FFFFFFF)) xtd=1
            [ "$kind" = remote ] && rtr=1
            [ "$wide" = wide ] && mark=1
            echo "= $row|0x${id,,}|$cut|$xtd|$rtr|$mark"
        done <"$table"
    } >"$WORK/ids.case"
    [ "$row" -ge 10 ] || fail "the identifier table has only $row rows"
    corner "identifier table" "frame.number canwire.can.id can.id can.flags.xtd can.flags.rtr canwire.can.id_wide" \
        <"$WORK/ids.case"
    expect_eq "$(ts "$WORK/case-identifier_table.pcapng" -d tcp.port==4001,canwire -Y 'frame.number == 4' -T fields \
        -e _ws.expert.message)" "Standard frame with identifier 1FFFFFFF, wider than 11 bits: the CAN dissector gets it cut to 7FF" \
        "expert info of a standard frame's wide id"

    check_plugin_folder
}

# q FILTER FIELDS...: one line per matching frame of the live capture, fields joined by '|'.
q() {
    local filter=$1
    shift
    local args=() field
    for field in "$@"; do args+=(-e "$field"); done
    ts "$LIVE" -d "tcp.port==$LIVE_PORT,canwire" -Y "$filter" -T fields -E separator='|' "${args[@]}"
}

# per_packet FILTER FIELDS...: like q, but one line per occurrence: a frame whose
# fields hold lists (several packets in one segment) gives a line for each element.
# FIELDS must occur once per packet alike; a field that occurs once per frame (tcp.*)
# is repeated on every line.
per_packet() {
    q "$@" | awk -F'|' '{
        n = 0
        for (f = 1; f <= NF; f++) { count[f] = split($f, v, ","); if (count[f] > n) n = count[f] }
        for (i = 1; i <= n; i++) {
            line = ""
            for (f = 1; f <= NF; f++) {
                split($f, v, ",")
                line = line (f > 1 ? "|" : "") (count[f] == 1 ? v[1] : v[i])
            }
            print line
        }
    }'
}

# One line per CAN packet of the live capture: "STREAM DIRECTION chN ID xtd=X rtr=R
# err=E len=L DATA", from Wireshark's CAN dissector (id, flags, length) and ours
# (channel, data). can.flags.err and can.len occur for every CAN packet, can.id and
# the xtd and rtr flags only for data frames (an error frame shows "-" for them).
can_lines() {
    q canwire.can.channel tcp.stream tcp.srcport canwire.can.channel canwire.can.data can.flags.err can.len \
        can.id can.flags.xtd can.flags.rtr | awk -F'|' -v port="$LIVE_PORT" '{
        n = split($3, ch, ","); split($4, data, ","); split($5, err, ","); split($6, len, ",")
        split($7, id, ","); split($8, xtd, ","); split($9, rtr, ",")
        j = 0
        for (i = 1; i <= n; i++) {
            if (err[i] == 1) { name = "-"; x = "-"; r = "-" }
            else { j++; x = xtd[j]; r = rtr[j]; name = sprintf(x == 1 ? "%08X" : "%03X", id[j]) }
            printf "%s %s ch%s %s xtd=%s rtr=%s err=%s len=%s %s\n", $1, ($2 == port) ? 2 : 1, ch[i], name, x,
                r, err[i], len[i], data[i]
        }
    }'
}

# The library against the simulated device over loopback, captured by tcpdump:
#   stream 0  canwire dump, connected until its first heartbeat (5 s); the device's
#             injections: bus error and bus off events, a report, serial bytes and text
#   stream 1  canwire send: frames of every kind on channel 2, and their echoes
#   stream 2  canwire gen: 40 frames in one transmit call, so several per segment
#   stream 3  a raw host: one packet over three segments, then one with a wrong checksum
# The device writes 3 noise bytes before every packet.
# The README's way in: the file in the personal Lua plugin folder, and no -X option.
check_plugin_folder() {
    local home="$WORK/home"
    mkdir -p "$home/.local/lib/wireshark/plugins"
    cp "$LUA" "$home/.local/lib/wireshark/plugins/"
    HOME=$home tshark -G protocols 2>>"$WORK/tshark.err" | grep -q $'^canwire packet protocol\tCANWIRE\tcanwire$' ||
        fail "canwire not loaded from the personal plugin folder"
    expect_eq "$(HOME=$home tshark -n -r "$WORK/case-frames_both_ways.pcapng" -d tcp.port==4001,canwire -T fields \
        -e canwire.can.id 2>>"$WORK/tshark.err" | tr '\n' ' ')" "0x00000123 0x00000456 " "decoded through the plugin folder"
}

case_live_capture() {
    [ "$(id -u)" -eq 0 ] || skip "capturing on loopback needs root (tcpdump -i lo)"
    command -v tcpdump >/dev/null || skip "tcpdump is not installed (scripts/test-all.sh installs it)"
    start_sim sim -v --type 47 --channels 1 --noise 3 --report --serial-bytes 0102A0FF --serial-text "CW-SIM 0001" \
        --error e1:04:7f:80 --error e4
    LIVE_PORT=$SIM_PORT
    LIVE="$WORK/live.pcap"
    # Immediate mode writes every packet at once, so none waits in a buffer when the
    # capture stops. Its ring holds one slot of the snapshot length per packet: a
    # small snapshot (our segments are below 2 KiB) and a large buffer keep a burst
    # from being dropped on a busy machine.
    tcpdump -i lo --immediate-mode -s 8192 -B 16384 -U -w "$LIVE" "tcp port $LIVE_PORT" \
        >"$WORK/tcpdump.out" 2>"$WORK/tcpdump.err" &
    local tcpdump=$!
    BG_PIDS+=("$tcpdump")
    wait_for 10 grep -q 'listening on' "$WORK/tcpdump.err" || fail "tcpdump did not start"

    "$CANWIRE" dump --port "$LIVE_PORT" --type 47 --channel all -L >"$WORK/dump.out" 2>"$WORK/dump.err" &
    local dump=$!
    BG_PIDS+=("$dump")
    wait_for 10 grep -q '20000040#' "$WORK/dump.out" || fail "dump did not receive the injected events"

    local frames=("123#1122" "12345678#DEADBEEF" "321#R" "1FFFFFFF#R3" "7FF#0102030405060708" "001#")
    cw send --port "$LIVE_PORT" --type 47 --channel 2 -e "${frames[@]}" >"$WORK/send.out" 2>"$WORK/send.err" ||
        fail "send"
    cw gen --port "$LIVE_PORT" --type 47 --channel 3 --gap 0 -n 40 -I i -L 3 -D i -q >"$WORK/gen.out" 2>"$WORK/gen.err" ||
        fail "gen"
    wait_for 10 grep -q 'connection 3 closed' "$WORK/sim.out" || fail "gen did not close"

    local split
    split=$(can 0 555 0 2 1122)
    local raw
    exec {raw}<>"/dev/tcp/127.0.0.1/$LIVE_PORT" || fail "raw connection"
    send_hex "$raw" "$(bytes "$split" 0 2)"
    sleep 0.2
    send_hex "$raw" "$(bytes "$split" 2 9)"
    sleep 0.2
    send_hex "$raw" "$(bytes "$split" 11 13)"
    wait_for 10 grep -q 'connection 4 can0 555' "$WORK/sim.out" || fail "the split packet did not arrive whole"
    send_hex "$raw" "aa 03 a9 01 00"
    sleep 0.2
    exec {raw}>&-

    wait_for 10 grep -q 'connection 1 heartbeat' "$WORK/sim.out" || fail "no heartbeat from dump"
    kill -INT "$dump"
    wait "$dump" || fail "dump ended with an error"
    sleep 0.2
    kill -INT "$tcpdump"
    wait "$tcpdump"
    [ -s "$LIVE" ] || fail "tcpdump wrote no capture"

    # Every CAN frame both ways: what send transmitted, and the device's echo of it.
    can_lines >"$WORK/can.lines"
    printf '%s\n' "ch2 123 xtd=0 rtr=0 err=0 len=2 1122000000000000" \
        "ch2 12345678 xtd=1 rtr=0 err=0 len=4 deadbeef00000000" \
        "ch2 321 xtd=0 rtr=1 err=0 len=0 0000000000000000" \
        "ch2 1FFFFFFF xtd=1 rtr=1 err=0 len=3 0000000000000000" \
        "ch2 7FF xtd=0 rtr=0 err=0 len=8 0102030405060708" \
        "ch2 001 xtd=0 rtr=0 err=0 len=0 0000000000000000" >"$WORK/send.expected"
    grep '^1 1 ' "$WORK/can.lines" | cut -d' ' -f3- | diff "$WORK/send.expected" - >&2 || fail "frames sent"
    grep '^1 2 .* err=0 ' "$WORK/can.lines" | cut -d' ' -f3- | diff "$WORK/send.expected" - >&2 || fail "echoes"

    # gen: 40 frames with identifiers 000, 001, ... in order, several in a segment, all echoed.
    grep '^2 1 ' "$WORK/can.lines" | cut -d' ' -f3- >"$WORK/gen.sent"
    expect_eq "$(wc -l <"$WORK/gen.sent")" 40 "generated frames"
    expect_eq "$(awk '$2 != sprintf("%03X", NR - 1) || $6 != "len=3"' "$WORK/gen.sent")" "" "generated sequence"
    grep '^2 2 .* err=0 ' "$WORK/can.lines" | cut -d' ' -f3- | diff "$WORK/gen.sent" - >&2 || fail "echoes of gen"
    local most
    most=$(q 'tcp.stream == 2 && canwire.direction == 1' canwire.type | awk -F, '{ if (NF > m) m = NF } END { print m }')
    [ "${most:-0}" -ge 2 ] || fail "no segment held several packets (at most ${most:-0})"

    # The raw host: the packet over three segments, its echo, and the wrong checksum.
    expect_eq "$(q 'tcp.stream == 3 && can.id == 0x555 && tcp.dstport == '"$LIVE_PORT" tcp.segment.count \
        canwire.can.data)" "3|1122000000000000" "packet over three segments"
    expect_eq "$(grep -c '^3 2 ch0 555 xtd=0 rtr=0 err=0 len=2 1122000000000000$' "$WORK/can.lines")" 1 \
        "echo of the packet over three segments"
    expect_eq "$(q 'tcp.stream == 3 && canwire.checksum.status == 0' tcp.dstport canwire.type _ws.expert.message |
        grep -c "^$LIVE_PORT|3|.*Wrong checksum 0xA9 (calculated 0xA8)")" 1 "wrong checksum flagged"

    # dump's connection: its heartbeat, and what the device injected (the device may
    # write several of these into one segment).
    expect_eq "$(q 'tcp.stream == 0 && canwire.type == 3' _ws.col.Info canwire.heartbeat | head -1)" \
        "host → device  HEARTBEAT|0x00" "heartbeat"
    expect_eq "$(per_packet 'tcp.stream == 0 && canwire.type == 2' canwire.report.dword0 canwire.report.dword1)" \
        "0x00000001|0x00000004" "report"
    expect_eq "$(per_packet 'tcp.stream == 0 && canwire.type == 4' canwire.serial.bytes canwire.serial.hex)" \
        "0102a0ff|0102A0FF" "serial bytes"
    expect_eq "$(per_packet 'tcp.stream == 0 && canwire.type == 6' canwire.serial.text)" "CW-SIM 0001" "serial text"
    expect_eq "$(per_packet 'tcp.stream == 0 && canwire.error.kind' canwire.error.kind canwire.error.detail \
        canwire.error.counter1 canwire.error.counter2 canwire.error.code can.err.buserror can.err.busoff)" \
        $'0xe1|0x04|0x7f|0x80|0x00000004|1|0\n0xe4|0x00|0x00|0x00|0x00000020|0|1' "error events"
    grep -q '^0 2 ch1 - xtd=- rtr=- err=1 len=8 e104007f80000000$' "$WORK/can.lines" ||
        fail "bus error event as a CAN error frame"

    # The noise: one skipped run of 3 bytes before every packet from the device.
    local noise
    noise=$(q 'canwire.direction == 2' canwire.type canwire.skipped | awk -F'|' '{
        n = split($1, t, ","); m = split($2, s, ",")
        if (n != m) print "frame with " n " packets and " m " skipped runs"
        for (i = 1; i <= m; i++) if (length(s[i]) != 6) print "skipped run " s[i] }')
    expect_eq "$noise" "" "noise before every device packet"
    [ "$(q 'canwire.direction == 2' frame.number | wc -l)" -ge 20 ] || fail "too few device frames"

    # Direction: from the side that opened the connection, whichever port selects us.
    local wrong
    wrong=$(q canwire tcp.srcport canwire.direction |
        awk -F'|' -v port="$LIVE_PORT" '{ want = ($1 == port) ? 2 : 1; n = split($2, d, ",")
            for (i = 1; i <= n; i++) if (d[i] != want) print }')
    expect_eq "$wrong" "" "directions"
    local client_port
    client_port=$(q 'tcp.stream == 0 && tcp.flags.syn == 1 && tcp.flags.ack == 0' tcp.srcport)
    expect_eq "$(ts "$LIVE" -d "tcp.port==$client_port,canwire" -Y 'tcp.stream == 0 && canwire' -T fields \
        -e tcp.srcport -e canwire.direction | awk -v port="$LIVE_PORT" '($1 == port) != ($2 ~ /^2/)')" "" \
        "directions with Decode As on the host's port"
    expect_eq "$(ts "$LIVE" -o "canwire.ports:$LIVE_PORT" -Y canwire -T fields -e frame.number | wc -l)" \
        "$(q canwire frame.number | wc -l)" "frames decoded through the port preference"

    # A second pass (the GUI's re-dissection) gives the same packets.
    local fields=(-T fields -e frame.number -e _ws.col.Info -e canwire.type -e can.id -e canwire.skipped)
    ts "$LIVE" -d "tcp.port==$LIVE_PORT,canwire" "${fields[@]}" >"$WORK/one-pass.txt"
    ts "$LIVE" -2 -d "tcp.port==$LIVE_PORT,canwire" "${fields[@]}" >"$WORK/two-pass.txt"
    diff "$WORK/one-pass.txt" "$WORK/two-pass.txt" >&2 || fail "one pass and two passes differ"

    check_clean "$LIVE" -d "tcp.port==$LIVE_PORT,canwire"
}

"case_$CASE"
finish
