-- canwire.lua: Wireshark (4.0 and later) dissector for the canwire packet protocol
-- on TCP. CAN packets go on to Wireshark's own CAN dissector as SocketCAN frames.
-- Threading: Wireshark calls everything here on its one dissection thread.
-- Runs on every Wireshark with Lua, 5.1 to 5.4: bit operations go through the
-- global `bit` (BitOp, in every such Wireshark; `bit32` is gone from 5.4), whose
-- results are signed 32-bit numbers (bit.bor(0x80000000, 0) is -2147483648), so
-- an id word is only ever taken apart with bit.rshift and bit.band, never
-- compared or printed as a number. No 5.3 operators (//, &, |, ~, <<, >>).
--
-- Design notes
-- - Every packet is a 4-byte header (AA, type, checksum, length L) and L payload
--   bytes; the checksum is the XOR of the packet with byte 2 left out. The heartbeat
--   AA 03 A8 01 00: A8 = AA ^ 03 ^ 01 ^ 00.
-- - Bytes are cut exactly as the library's receiver cuts them, so that what this
--   shows is what the library accepted: drop bytes up to a 0xAA; hold fewer than 4
--   bytes; a header whose type is not 1..6 drops its 0xAA at once; wait for L + 4
--   bytes; a packet whose checksum is wrong drops its 0xAA. After a drop the search
--   starts again one byte on, so a valid packet inside a rejected one is still found
--   (AA 01 00 FF in front of packets holds them until 259 bytes are in, then they
--   decode). Dropped bytes show as "skipped".
-- - A packet split over segments waits through TCP reassembly: desegment_len asks
--   for one more segment at a time, never for an exact count, so that every
--   reassembled piece ends where a segment ends. (With exact counts a piece can end
--   inside a segment, and a second pass, the GUI's re-dissection or tshark -2, loses
--   the packets behind a rejected long header.) No state of our own is kept between
--   segments.
-- - Direction: the side that opened the TCP connection (its SYN, seen by a tap) is
--   the host, unless the preference says devices connect (server mode). Without a
--   SYN in the capture the port that selected this dissector is taken as the
--   listening side's.
-- Usage: tshark -X lua_script:canwire.lua -d tcp.port==4001,canwire -r capture.pcap
-- Preferences: canwire.ports (ports decoded without Decode As), canwire.devices_connect.

local proto = Proto("canwire", "canwire packet protocol")

local SYNC = 0xAA
local SYNC_CHAR = string.char(SYNC)
local SEARCH_WINDOW = 256
local HEADER_SIZE = 4
local CAN_PAYLOAD_SIZE = 20
local REPORT_PAYLOAD_SIZE = 24
local SERIAL_BYTES_USED = 20
local SERIAL_TEXT_USED = 32

local PT_CAN, PT_REPORT, PT_HEARTBEAT, PT_SERIAL_BYTES, PT_MARKER, PT_SERIAL_TEXT = 1, 2, 3, 4, 5, 6
local type_names = {
    [PT_CAN] = "CAN", [PT_REPORT] = "REPORT", [PT_HEARTBEAT] = "HEARTBEAT",
    [PT_SERIAL_BYTES] = "SERIAL_BYTES", [PT_MARKER] = "MARKER", [PT_SERIAL_TEXT] = "SERIAL_TEXT",
}

local TO_DEVICE, TO_HOST = 1, 2
local direction_names = { [TO_DEVICE] = "host → device", [TO_HOST] = "device → host" }

-- Flags word of a CAN packet (big-endian, packet bytes 12..13).
local FLAG_SEND_MODE, FLAG_REMOTE, FLAG_EXTENDED, FLAG_ERROR = 0x000F, 0x0020, 0x0040, 0x0080

-- The host-side event an error packet becomes (the library's ErrInfo code).
local error_code_names = {
    [0x00] = "no event (the library drops it)", [0x01] = "overflow", [0x02] = "error warning",
    [0x04] = "bus error", [0x20] = "bus off",
}

local f = {
    sync = ProtoField.uint8("canwire.sync", "Sync", base.HEX),
    type = ProtoField.uint8("canwire.type", "Type", base.DEC, type_names),
    checksum = ProtoField.uint8("canwire.checksum", "Checksum", base.HEX),
    checksum_status = ProtoField.uint8("canwire.checksum.status", "Checksum Status", base.DEC,
        { [0] = "Bad", [1] = "Good" }),
    checksum_calculated = ProtoField.uint8("canwire.checksum.calculated", "Calculated Checksum", base.HEX),
    length = ProtoField.uint8("canwire.length", "Payload length", base.DEC),
    payload = ProtoField.bytes("canwire.payload", "Payload"),
    direction = ProtoField.uint8("canwire.direction", "Direction", base.DEC, direction_names),
    skipped = ProtoField.bytes("canwire.skipped", "Skipped bytes"),

    can_timestamp = ProtoField.uint32("canwire.can.timestamp", "Time stamp (100 µs units)", base.DEC),
    can_id = ProtoField.uint32("canwire.can.id", "Identifier", base.HEX),
    can_flags = ProtoField.uint16("canwire.can.flags", "Flags", base.HEX),
    can_send_mode = ProtoField.uint16("canwire.can.flags.send_mode", "Send mode", base.DEC, nil, FLAG_SEND_MODE),
    can_remote = ProtoField.bool("canwire.can.flags.remote", "Remote frame", 16, nil, FLAG_REMOTE),
    can_extended = ProtoField.bool("canwire.can.flags.extended", "Extended (29-bit) identifier", 16, nil,
        FLAG_EXTENDED),
    can_error = ProtoField.bool("canwire.can.flags.error", "Error event", 16, nil, FLAG_ERROR),
    can_channel = ProtoField.uint8("canwire.can.channel", "Channel", base.DEC),
    can_length = ProtoField.uint8("canwire.can.length", "Data length code", base.DEC),
    can_data = ProtoField.bytes("canwire.can.data", "Data"),

    error_kind = ProtoField.uint8("canwire.error.kind", "Error kind", base.HEX),
    error_detail = ProtoField.uint8("canwire.error.detail", "Detail", base.HEX),
    error_counter1 = ProtoField.uint8("canwire.error.counter1", "Counter byte 1 (data byte 3)", base.HEX),
    error_counter2 = ProtoField.uint8("canwire.error.counter2", "Counter byte 2 (data byte 4)", base.HEX),
    error_code = ProtoField.uint32("canwire.error.code", "Error code for the host", base.HEX, error_code_names),
    error_code_data = ProtoField.uint24("canwire.error.code_data", "Error data for the host", base.HEX),
    error_socketcan_id = ProtoField.uint32("canwire.error.socketcan_id", "SocketCAN error frame id", base.HEX),
    error_socketcan_data = ProtoField.bytes("canwire.error.socketcan_data", "SocketCAN error frame data"),

    report_dword0 = ProtoField.uint32("canwire.report.dword0", "dword0", base.HEX),
    report_dword1 = ProtoField.uint32("canwire.report.dword1", "dword1", base.HEX),
    report_dword2 = ProtoField.uint32("canwire.report.dword2", "dword2", base.HEX),
    report_word0 = ProtoField.uint16("canwire.report.word0", "word0", base.HEX),
    report_word1 = ProtoField.uint16("canwire.report.word1", "word1", base.HEX),
    report_word2 = ProtoField.uint16("canwire.report.word2", "word2", base.HEX),
    report_word3 = ProtoField.uint16("canwire.report.word3", "word3", base.HEX),
    report_word4 = ProtoField.uint16("canwire.report.word4", "word4", base.HEX),
    report_word5 = ProtoField.uint16("canwire.report.word5", "word5", base.HEX),

    serial_bytes = ProtoField.bytes("canwire.serial.bytes", "Serial bytes"),
    serial_hex = ProtoField.string("canwire.serial.hex", "Serial as the library keeps it"),
    serial_text = ProtoField.string("canwire.serial.text", "Serial text"),
    heartbeat = ProtoField.uint8("canwire.heartbeat", "Heartbeat", base.HEX),
    marker = ProtoField.bytes("canwire.marker", "Marker payload (not read)"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
proto.fields = field_list

local e = {
    checksum_bad = ProtoExpert.new("canwire.checksum.bad", "Wrong checksum", expert.group.CHECKSUM,
        expert.severity.ERROR),
    type_unknown = ProtoExpert.new("canwire.type.unknown", "Unknown packet type", expert.group.PROTOCOL,
        expert.severity.WARN),
    can_short = ProtoExpert.new("canwire.can.short", "CAN packet shorter than 20 bytes", expert.group.PROTOCOL,
        expert.severity.WARN),
    report_short = ProtoExpert.new("canwire.report.short", "Report shorter than 24 bytes", expert.group.PROTOCOL,
        expert.severity.WARN),
    skipped = ProtoExpert.new("canwire.skipped.before_sync", "Bytes before a sync byte skipped",
        expert.group.PROTOCOL, expert.severity.NOTE),
    incomplete = ProtoExpert.new("canwire.incomplete", "Incomplete packet", expert.group.REASSEMBLE,
        expert.severity.NOTE),
    not_handed_on = ProtoExpert.new("canwire.can.not_handed_on", "CAN frame not handed to the CAN dissector",
        expert.group.PROTOCOL, expert.severity.NOTE),
    id_wide = ProtoExpert.new("canwire.can.id_wide", "Identifier wider than its frame's format",
        expert.group.PROTOCOL, expert.severity.WARN),
}
proto.experts = { e.checksum_bad, e.type_unknown, e.can_short, e.report_short, e.skipped, e.incomplete,
    e.not_handed_on, e.id_wide }

proto.prefs.ports = Pref.range("TCP ports", "", "TCP ports that carry canwire traffic (e.g. 4001 or 4001-4004)",
    65535)
proto.prefs.devices_connect = Pref.bool("Devices connect (server mode)", false,
    "Set when the devices open the TCP connections to the host (the library in server mode); "
        .. "clear when the host connects to the device (client mode)")

local tcp_port_table = DissectorTable.get("tcp.port")
local can_dissector = DissectorTable.get("wtap_encap"):get_dissector(wtap_encaps.SOCKETCAN)

------------------------------------------------------------------------------
-- Direction: who opened each TCP connection.

local f_tcp_stream = Field.new("tcp.stream")
local opener = {}  -- tcp.stream -> "address:port" of the side that sent the SYN

local function last_value(extractor)
    local values = { extractor() }
    local value = values[#values]
    return value and value.value
end

local syn_tap = Listener.new("tcp", "tcp.flags.syn == 1 && tcp.flags.ack == 0")
function syn_tap.packet(pinfo)
    local stream = last_value(f_tcp_stream)
    if stream ~= nil and opener[stream] == nil then
        opener[stream] = tostring(pinfo.src) .. ":" .. pinfo.src_port
    end
end

function proto.init()
    opener = {}
end

local function direction_of(pinfo)
    local stream = last_value(f_tcp_stream)
    local from_opener
    if stream ~= nil and opener[stream] ~= nil then
        from_opener = opener[stream] == tostring(pinfo.src) .. ":" .. pinfo.src_port
    else
        -- No SYN seen: the port that selected us belongs to the side that listens.
        from_opener = pinfo.dst_port == pinfo.match_uint and pinfo.src_port ~= pinfo.match_uint
    end
    local host_opens = not proto.prefs.devices_connect
    return (from_opener == host_opens) and TO_DEVICE or TO_HOST
end

------------------------------------------------------------------------------
-- Helpers.

-- XOR of `n` bytes of `tvb` from `offset`, the checksum byte (offset + 2) left out.
local function checksum(tvb, offset, n)
    local bytes = { tvb:raw(offset, n):byte(1, n) }
    local x = 0
    for i = 1, n do
        if i ~= 3 then x = bit.bxor(x, bytes[i]) end
    end
    return x
end

local function hex_bytes(tvb, offset, n, separator)
    local out = {}
    for i = 0, n - 1 do out[#out + 1] = string.format("%02X", tvb(offset + i, 1):uint()) end
    return table.concat(out, separator)
end

-- The library's error-event mapping: kind (and detail of kind E1) to the host's
-- error code and its first data byte; anything else is no event. Example: kind E1,
-- detail 02 on channel 1 is bus error 0x04 with data C1.
local KIND_E1 = 0xE1
local e1_rows = {
    [0x01] = { 0x04, 0x00 }, [0x02] = { 0x04, 0xC0 }, [0x04] = { 0x04, 0xC8 }, [0x08] = { 0x04, 0x40 },
    [0x10] = { 0x04, 0x80 }, [0x20] = { 0x04, 0xDC }, [0x40] = { 0x01, 0x00 }, [0x80] = { 0x01, 0x00 },
}
local kind_rows = { [0xE2] = { 0x02, 0x00 }, [0xE3] = { 0x04, 0xD6 }, [0xE4] = { 0x20, 0x00 }, [0xE5] = { 0x04, 0xDC } }

local function map_error(kind, detail, channel)
    local row = (kind == KIND_E1) and e1_rows[detail] or kind_rows[kind]
    if row == nil then return 0, 0 end
    if kind == KIND_E1 and detail == 0x02 then return row[1], bit.bor(row[2], bit.band(channel, 0x1F)) end
    return row[1], row[2]
end

-- SocketCAN (linux/can.h, linux/can/error.h): flags of the 32-bit id word and the
-- error classes used here.
local CAN_EFF_FLAG, CAN_RTR_FLAG, CAN_ERR_FLAG = 0x80000000, 0x40000000, 0x20000000
local CAN_ERR_CRTL, CAN_ERR_PROT, CAN_ERR_BUSOFF, CAN_ERR_BUSERROR = 0x04, 0x08, 0x40, 0x80
local CAN_ERR_CRTL_RX_OVERFLOW = 0x01
local CAN_ERR_CRTL_WARNING = 0x0C  -- both of CAN_ERR_CRTL_RX_WARNING and CAN_ERR_CRTL_TX_WARNING

-- The 16-byte SocketCAN frame: big-endian id word with flags, length, 3 pad bytes
-- and 8 data bytes. Example: extended 0x456, remote, length 0 is
-- C0 00 04 56 00 00 00 00 then 8 zero bytes.
local function socketcan_frame(id_word, length, data)
    local frame = ByteArray.new()
    frame:set_size(16)
    for i = 0, 3 do frame:set_index(i, bit.band(bit.rshift(id_word, 8 * (3 - i)), 0xFF)) end
    frame:set_index(4, length)
    for i = 0, 7 do frame:set_index(8 + i, data[i + 1]) end
    return frame
end

-- The Info text this dissector has written for the frame so far (add_info keeps
-- it), so that it can be put back after a dissector above CAN.
local INFO_TEXT_KEY = "canwire.info_text"

-- Hands a frame to Wireshark's CAN dissector. The fence keeps our Info text; what
-- the CAN dissector writes after it is cleared again. A protocol above CAN may
-- write its own text and fence it (AUTOSAR NM, which claims identifier 0 by
-- default, adds "NM (CBV: 0x00, ...)"), which no clear removes: then the fence is
-- lifted and our text written again, so the column holds ours alone
-- ("CAN ch0 000 [2] 00 00", not "...00 00NM (CBV: ...)"). Such a protocol may
-- also call the frame malformed (NM wants 2 data bytes); that is shown in its tree
-- and must not end the packets behind this one.
local function call_can(frame, pinfo, tree)
    local info = pinfo.cols.info
    info:fence()
    pcall(can_dissector.call, can_dissector, frame:tvb("SocketCAN frame"), pinfo, tree)
    info:clear()
    local ours = pinfo.private[INFO_TEXT_KEY]
    if ours and info.clear_fence and tostring(info) ~= ours then
        info:clear_fence()
        pinfo.cols.info = ours
        info:fence()
    end
    pinfo.cols.protocol = proto.name
end

------------------------------------------------------------------------------
-- Payloads, one function per type: (tvb, packet offset, payload length, tree) ->
-- Info summary, and the SocketCAN frame to hand on (or nil).

-- An error event. What the host reads back (the library's record): nothing below
-- length 3, data bytes 3 and 4 only from length 5 on. Handed on as the SocketCAN
-- error frame that dump -L writes and the Python interface returns (docs/api.md):
-- controller overflow or warning, bus error (type and location unspecified: the
-- device's code byte has no SocketCAN field), bus off; the record's three data
-- bytes in data[5..7], SocketCAN's controller-specific bytes. Example: bus error
-- C8 7F 80 is id 20000088, data 00 00 00 00 00 C8 7F 80.
local function dissect_error(tvb, p, channel, dlc, tree)
    local kind, detail = tvb(p + 12, 1):uint(), tvb(p + 13, 1):uint()
    local byte3, byte4 = tvb(p + 15, 1):uint(), tvb(p + 16, 1):uint()
    tree:add(f.error_kind, tvb(p + 12, 1))
    tree:add(f.error_detail, tvb(p + 13, 1))
    tree:add(f.error_counter1, tvb(p + 15, 1))
    tree:add(f.error_counter2, tvb(p + 16, 1))
    local code, data0 = 0, 0
    if dlc >= 3 then code, data0 = map_error(kind, detail, channel) end
    if dlc < 5 then byte3, byte4 = 0, 0 end
    tree:add(f.error_code, code):set_generated()
    tree:add(f.error_code_data, data0 * 0x10000 + byte3 * 0x100 + byte4):set_generated()
    if code == 0 then
        return string.format("ERROR ch%d kind %02X: no event", channel, kind), nil
    end
    -- The classes are distinct bits, so adding them sets them.
    local id_word, data = CAN_ERR_FLAG, { 0, 0, 0, 0, 0, data0, byte3, byte4 }
    if code == 0x01 then
        id_word, data[2] = id_word + CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW
    elseif code == 0x02 then
        id_word, data[2] = id_word + CAN_ERR_CRTL, CAN_ERR_CRTL_WARNING
    elseif code == 0x04 then
        id_word = id_word + CAN_ERR_PROT + CAN_ERR_BUSERROR
    else
        id_word = id_word + CAN_ERR_BUSOFF
    end
    tree:add(f.error_socketcan_id, id_word):set_generated()
    local data_bytes = ByteArray.new()
    data_bytes:set_size(8)
    for i = 0, 7 do data_bytes:set_index(i, data[i + 1]) end
    tree:add(f.error_socketcan_data, data_bytes:tvb("SocketCAN error data"):range()):set_generated()
    local summary = string.format("ERROR ch%d %s (code 0x%02X) data %02X %02X %02X", channel,
        error_code_names[code], code, data0, byte3, byte4)
    return summary, socketcan_frame(id_word, 8, data)
end

-- A payload shorter than its type needs: shown as raw bytes and flagged, since the
-- library ignores such a packet.
local function short_payload(tvb, p, length, tree, expert_field, what, needed)
    if length > 0 then tree:add(f.payload, tvb(p, length)) end
    tree:add_proto_expert_info(expert_field, string.format(
        "%s payload is %d bytes, shorter than %d: the library ignores it", what, length, needed))
end

local function dissect_can(tvb, offset, length, tree)
    local p = offset + HEADER_SIZE
    if length < CAN_PAYLOAD_SIZE then
        short_payload(tvb, p, length, tree, e.can_short, "CAN packet", CAN_PAYLOAD_SIZE)
        return "CAN (short, ignored)", nil
    end
    local id, flags = tvb(p + 4, 4):uint(), tvb(p + 8, 2):uint()
    local channel, dlc = tvb(p + 10, 1):uint(), tvb(p + 11, 1):uint()
    tree:add(f.can_timestamp, tvb(p, 4))
    local id_item = tree:add(f.can_id, tvb(p + 4, 4))
    local flags_tree = tree:add(f.can_flags, tvb(p + 8, 2))
    for _, field in ipairs({ f.can_send_mode, f.can_remote, f.can_extended, f.can_error }) do
        flags_tree:add(field, tvb(p + 8, 2))
    end
    tree:add(f.can_channel, tvb(p + 10, 1))
    tree:add(f.can_length, tvb(p + 11, 1))
    tree:add(f.can_data, tvb(p + 12, 8))
    if length > CAN_PAYLOAD_SIZE then
        tree:add(f.payload, tvb(p + CAN_PAYLOAD_SIZE, length - CAN_PAYLOAD_SIZE))  -- the library ignores it
    end
    if bit.band(flags, FLAG_ERROR) ~= 0 then return dissect_error(tvb, p, channel, dlc, tree) end

    local extended = bit.band(flags, FLAG_EXTENDED) ~= 0
    local remote = bit.band(flags, FLAG_REMOTE) ~= 0
    -- The library passes an identifier on as the device sent it. One wider than its
    -- format (above 7FF standard, above 1FFFFFFF extended) keeps its value in our
    -- field and Info text, is marked, and goes to the CAN dissector cut to its width,
    -- as dump -L and the Python interface cut it (`id` is tvb's unsigned value, so
    -- comparing it is safe; bit results are not).
    if id > (extended and 0x1FFFFFFF or 0x7FF) then
        id_item:add_proto_expert_info(e.id_wide, string.format(
            "%s frame with identifier %08X, wider than %d bits: the CAN dissector gets it cut to "
                .. (extended and "%08X" or "%03X"), extended and "Extended" or "Standard", id,
            extended and 29 or 11, bit.band(id, extended and 0x1FFFFFFF or 0x7FF)))
    end
    local id_word = extended and bit.bor(bit.band(id, 0x1FFFFFFF), CAN_EFF_FLAG) or bit.band(id, 0x7FF)
    if remote then id_word = bit.bor(id_word, CAN_RTR_FLAG) end
    local data = {}
    for i = 0, 7 do data[i + 1] = tvb(p + 12 + i, 1):uint() end

    local summary = string.format(extended and "CAN ch%d %08X [%d]" or "CAN ch%d %03X [%d]", channel, id, dlc)
    if remote then
        summary = summary .. " remote request"
    elseif dlc > 0 then
        summary = summary .. " " .. hex_bytes(tvb, p + 12, math.min(dlc, 8), " ")
    end
    -- A length above 8 (the library passes it through) shows as 8 bytes there.
    return summary, socketcan_frame(id_word, math.min(dlc, 8), data)
end

local function dissect_report(tvb, offset, length, tree)
    local p = offset + HEADER_SIZE
    if length < REPORT_PAYLOAD_SIZE then
        short_payload(tvb, p, length, tree, e.report_short, "Report", REPORT_PAYLOAD_SIZE)
        return "REPORT (short, ignored)"
    end
    local fields = { f.report_dword0, f.report_dword1, f.report_dword2 }
    for i, field in ipairs(fields) do tree:add(field, tvb(p + 4 * (i - 1), 4)) end
    fields = { f.report_word0, f.report_word1, f.report_word2, f.report_word3, f.report_word4, f.report_word5 }
    for i, field in ipairs(fields) do tree:add(field, tvb(p + 12 + 2 * (i - 1), 2)) end
    if length > REPORT_PAYLOAD_SIZE then
        tree:add(f.payload, tvb(p + REPORT_PAYLOAD_SIZE, length - REPORT_PAYLOAD_SIZE))
    end
    return "REPORT"
end

local function dissect_serial_bytes(tvb, offset, length, tree)
    local p = offset + HEADER_SIZE
    -- The library keeps the first 20 bytes, as upper-case hex text.
    local hex = hex_bytes(tvb, p, math.min(length, SERIAL_BYTES_USED), "")
    if length > 0 then tree:add(f.serial_bytes, tvb(p, length)) end
    tree:add(f.serial_hex, hex):set_generated()
    return "SERIAL_BYTES " .. hex
end

-- Text with every byte outside printable ASCII as \xNN: "CW-SIM\x0001".
local function escaped(text)
    return (text:gsub("[^\32-\126]", function(c) return string.format("\\x%02X", c:byte()) end))
end

local function dissect_serial_text(tvb, offset, length, tree)
    local p = offset + HEADER_SIZE
    if length == 0 then
        tree:add(f.serial_text, "")
        return 'SERIAL_TEXT ""'
    end
    -- The library keeps the first 32 bytes as they are, NUL bytes included, so the
    -- field shows every byte rather than stopping at a NUL.
    tree:add(f.serial_text, tvb(p, length), escaped(tvb:raw(p, length)))
    return 'SERIAL_TEXT "' .. escaped(tvb:raw(p, math.min(length, SERIAL_TEXT_USED))) .. '"'
end

local function dissect_heartbeat(tvb, offset, length, tree)
    if length > 0 then tree:add(f.heartbeat, tvb(offset + HEADER_SIZE, 1)) end
    if length > 1 then tree:add(f.payload, tvb(offset + HEADER_SIZE + 1, length - 1)) end
    return "HEARTBEAT"
end

local function dissect_marker(tvb, offset, length, tree)
    if length > 0 then tree:add(f.marker, tvb(offset + HEADER_SIZE, length)) end
    return "MARKER"
end

local payload_dissectors = {
    [PT_CAN] = dissect_can, [PT_REPORT] = dissect_report, [PT_HEARTBEAT] = dissect_heartbeat,
    [PT_SERIAL_BYTES] = dissect_serial_bytes, [PT_MARKER] = dissect_marker,
    [PT_SERIAL_TEXT] = dissect_serial_text,
}

------------------------------------------------------------------------------
-- The envelope and the byte stream.

-- The 4 header bytes; `sum` is the checksum calculated over the whole packet.
local function add_header(tvb, offset, tree, sum)
    local stored = tvb(offset + 2, 1):uint()
    tree:add(f.sync, tvb(offset, 1))
    tree:add(f.type, tvb(offset + 1, 1))
    local item = tree:add(f.checksum, tvb(offset + 2, 1))
    if sum == stored then
        item:append_text(" [correct]")
    else
        item:append_text(string.format(" [incorrect, should be 0x%02x]", sum))
        item:add_proto_expert_info(e.checksum_bad, string.format(
            "Wrong checksum 0x%02X (calculated 0x%02X): the receiver drops the 0xAA and searches again", stored, sum))
    end
    tree:add(f.checksum_status, sum == stored and 1 or 0):set_generated()
    tree:add(f.checksum_calculated, sum):set_generated()
    tree:add(f.length, tvb(offset + 3, 1))
end

-- `n` bytes the receiver drops, with the expert info that says why.
local function add_skipped(tvb, offset, n, tree, expert_field, message)
    local item = tree:add(proto, tvb(offset, n), string.format("canwire skipped bytes (%d)", n))
    item:add(f.skipped, tvb(offset, n))
    item:add_proto_expert_info(expert_field, message)
end

-- The Info column: the direction once per frame, then every packet's summary. The
-- count lives in the frame's private table, as TCP may call us more than once for
-- one frame (the end of a reassembled packet, then the rest of the segment). A
-- frame that only holds part of a packet keeps TCP's text.
local INFO_KEY = "canwire.summaries"

local function add_info(pinfo, direction, summary)
    local n = tonumber(pinfo.private[INFO_KEY]) or 0
    local text
    if n == 0 then
        text = direction_names[direction] .. "  " .. summary
        pinfo.cols.info = text
    else
        text = pinfo.private[INFO_TEXT_KEY] .. ", " .. summary
        pinfo.cols.info:append(", " .. summary)
    end
    pinfo.private[INFO_KEY] = tostring(n + 1)
    pinfo.private[INFO_TEXT_KEY] = text
end

-- Every dissector call adds a protocol layer to the frame (two for a CAN frame with
-- data: CAN, then Data), and Wireshark stops a frame at gui.max_tree_depth (500)
-- layers. A segment can hold far more packets than that (the library sends up to 60
-- per write, TCP joins writes), so at most this many CAN frames per frame go on to
-- the CAN dissector; the rest keep our fields and a note.
local CAN_HANDOFFS_PER_FRAME = 200
local HANDOFFS_KEY = "canwire.can_handoffs"

local function hand_on(can_frame, pinfo, tree, item)
    local n = tonumber(pinfo.private[HANDOFFS_KEY]) or 0
    if n >= CAN_HANDOFFS_PER_FRAME then
        item:add_proto_expert_info(e.not_handed_on, string.format(
            "Only the first %d CAN frames of a frame go to the CAN dissector (Wireshark's layer limit)",
            CAN_HANDOFFS_PER_FRAME))
        return
    end
    pinfo.private[HANDOFFS_KEY] = tostring(n + 1)
    call_can(can_frame, pinfo, tree)
end

-- One valid packet at `offset`, `total` bytes: its tree, its Info summary, and its
-- CAN frame handed on (after the summary, so that the Info column is ours).
local function dissect_packet(tvb, offset, total, direction, pinfo, tree)
    local ptype, length = tvb(offset + 1, 1):uint(), tvb(offset + 3, 1):uint()
    local item = tree:add(proto, tvb(offset, total))
    item:add(f.direction, direction):set_generated()
    add_header(tvb, offset, item, checksum(tvb, offset, total))
    local summary, can_frame = payload_dissectors[ptype](tvb, offset, length, item)
    item:append_text(", " .. summary)
    add_info(pinfo, direction, summary)
    if can_frame then hand_on(can_frame, pinfo, tree, item) end
end

-- Number of bytes from `offset` before the next sync byte (or to the end). The search
-- looks at a window at a time, so that a long segment is not copied once per packet.
local function bytes_before_sync(tvb, offset, rest)
    local n = 0
    repeat
        local window = math.min(rest - n, SEARCH_WINDOW)
        local at = tvb:raw(offset + n, window):find(SYNC_CHAR, 1, true)
        n = n + (at and at - 1 or window)
    until at or n == rest
    return n
end

-- The bytes from `offset` on are not a whole packet yet: TCP is asked for the next
-- segment and will call again from `offset`. Without reassembly (TCP's preference
-- off) they only show as incomplete.
local function wait_for_more(tvb, offset, pinfo, tree)
    if pinfo.can_desegment > 0 then
        pinfo.desegment_offset = offset
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        return
    end
    tree:add(proto, tvb(offset), "canwire incomplete packet"):add_proto_expert_info(e.incomplete,
        string.format("%d bytes of a packet, the rest is in a segment not reassembled", tvb:len() - offset))
end

-- A whole packet whose checksum is wrong: its header shown, its 0xAA dropped.
local function add_rejected(tvb, offset, total, sum, direction, tree)
    local item = tree:add(proto, tvb(offset, total), "canwire rejected packet (wrong checksum)")
    item:add(f.direction, direction):set_generated()
    add_header(tvb, offset, item, sum)
    if total > HEADER_SIZE then item:add(f.payload, tvb(offset + HEADER_SIZE, total - HEADER_SIZE)) end
    item:add(f.skipped, tvb(offset, 1))
end

-- Cuts the bytes of one direction of a connection into packets by the receiver's
-- rules (see the design notes at the top).
function proto.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    if size == 0 then return 0 end
    pinfo.cols.protocol = proto.name
    local direction = direction_of(pinfo)
    local offset = 0
    while offset < size do
        local rest = size - offset
        if tvb(offset, 1):uint() ~= SYNC then
            local n = bytes_before_sync(tvb, offset, rest)
            add_skipped(tvb, offset, n, tree, e.skipped,
                string.format("%d byte%s before a sync byte skipped", n, n == 1 and "" or "s"))
            add_info(pinfo, direction, string.format("[%d bytes skipped]", n))
            offset = offset + n
        elseif rest < HEADER_SIZE then
            wait_for_more(tvb, offset, pinfo, tree)
            return size
        elseif type_names[tvb(offset + 1, 1):uint()] == nil then
            -- Decided on the header alone: the 0xAA is dropped at once.
            local ptype = tvb(offset + 1, 1):uint()
            add_skipped(tvb, offset, 1, tree, e.type_unknown, string.format(
                "Type 0x%02X is not a packet type: the receiver drops the 0xAA and searches again", ptype))
            add_info(pinfo, direction, string.format("[unknown type 0x%02X]", ptype))
            offset = offset + 1
        else
            local total = HEADER_SIZE + tvb(offset + 3, 1):uint()
            if rest < total then
                wait_for_more(tvb, offset, pinfo, tree)
                return size
            end
            local sum = checksum(tvb, offset, total)
            if sum ~= tvb(offset + 2, 1):uint() then
                add_rejected(tvb, offset, total, sum, direction, tree)
                add_info(pinfo, direction, "[wrong checksum]")
                offset = offset + 1
            else
                dissect_packet(tvb, offset, total, direction, pinfo, tree)
                offset = offset + total
            end
        end
    end
    return size
end

------------------------------------------------------------------------------
-- Registration: "Decode As" on any TCP port, and the ports of the preference.

tcp_port_table:add_for_decode_as(proto)

local registered_ports = ""
function proto.prefs_changed()
    if registered_ports ~= "" then tcp_port_table:remove(registered_ports, proto) end
    registered_ports = proto.prefs.ports
    if registered_ports ~= "" then tcp_port_table:add(registered_ports, proto) end
end
