-- decode_test.lua: runs the dissector's decoding logic under a bare Lua interpreter
-- against the Wireshark stand-in, so that a construct one Lua version lacks (bit32
-- in 5.4, the 5.3 operators in 5.1 and 5.2, unpack in 5.4) fails here, for every
-- interpreter the test is run with. One table of cases: bytes in, the Info column,
-- the SocketCAN frames handed on and some field values out.
-- Usage: lua5.x decode_test.lua STANDIN.lua CANWIRE.lua
-- Threading: one interpreter, one thread.

local standin_path, script_path = arg[1], arg[2]
assert(standin_path and script_path, "usage: decode_test.lua STANDIN.lua CANWIRE.lua")
local standin = dofile(standin_path)

-- The stand-in's `bit` first: the cases below rely on BitOp's signed results.
local bit_cases = {
    { bit.bor(0x80000000, 0x123), -2147483357 },
    { bit.band(-1, 0xFF), 0xFF },
    { bit.rshift(-2147483648, 24), 0x80 },
    { bit.bxor(0xAA, 0x03, 0x01, 0x00), 0xA8 },
    { bit.lshift(1, 31), -2147483648 },
    { bit.tobit(0xFFFFFFFF), -1 },
}
local failures = 0
local function check(name, got, want)
    if got ~= want then
        failures = failures + 1
        print(string.format("not ok - %s\n  got:  %s\n  want: %s", name, tostring(got), tostring(want)))
    end
end
for i, case in ipairs(bit_cases) do check("bit case " .. i, case[1], case[2]) end

-- Where BitOp is there, the arithmetic stand-in must agree with it, so that a run
-- without it still means what a run in Wireshark would.
local compared = 0
if standin.bitop then
    local values = { 0, 1, 0x7F, 0xAA, 0x7FF, 0x1FFFFFFF, 0x20000000, 0x7FFFFFFF, 0x80000000, 0xC0000456,
                     0xFFFFFFFF, -1, -2147483648, 4294967296 + 5 }
    local fake = standin.arithmetic_bit
    for _, a in ipairs(values) do
        check("tobit " .. a, fake.tobit(a), standin.bitop.tobit(a))
        for _, n in ipairs({ 0, 1, 8, 24, 31 }) do
            check("rshift " .. a .. " " .. n, fake.rshift(a, n), standin.bitop.rshift(a, n))
            check("lshift " .. a .. " " .. n, fake.lshift(a, n), standin.bitop.lshift(a, n))
        end
        for _, b in ipairs(values) do
            for _, name in ipairs({ "band", "bor", "bxor" }) do
                check(name .. " " .. a .. " " .. b, fake[name](a, b, 0x30), standin.bitop[name](a, b, 0x30))
                compared = compared + 1
            end
        end
    end
end

local proto = standin.load(script_path)

-- Bytes from hex text ("AA 03 A8 01 00").
local function bytes(text)
    return (text:gsub("%s+", ""):gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

-- A whole packet: AA, type, checksum, length, payload; the checksum is the XOR of
-- every byte but itself.
local function packet(ptype, payload_hex)
    local payload = bytes(payload_hex)
    local sum = bit.bxor(0xAA, ptype, #payload)
    for i = 1, #payload do sum = bit.bxor(sum, payload:byte(i)) end
    return string.char(0xAA, ptype, sum, #payload) .. payload
end

-- A CAN payload: time stamp, id, flags (big-endian), channel, length, 8 data bytes.
local function can(id, flags, channel, length, data_hex)
    return packet(1, string.format("00000010 %08X %04X %02X %02X", id, flags, channel, length) .. data_hex)
end

local HOST_PORT, DEVICE_PORT = 50000, 4001
local cases = {
    { name = "standard frame", bytes = can(0x123, 0, 0, 2, "1122000000000000"),
      info = "host → device  CAN ch0 123 [2] 11 22",
      frames = { "00000123020000001122000000000000" },
      fields = { ["canwire.checksum.status"] = 1, ["canwire.can.id"] = 0x123, ["canwire.can.channel"] = 0 } },
    { name = "extended remote frame", bytes = can(0x456, 0x60, 1, 0, "0000000000000000"),
      info = "host → device  CAN ch1 00000456 [0] remote request",
      frames = { "C0000456000000000000000000000000" } },
    { name = "largest extended identifier", bytes = can(0x1FFFFFFF, 0x40, 3, 8, "0102030405060708"),
      info = "host → device  CAN ch3 1FFFFFFF [8] 01 02 03 04 05 06 07 08",
      frames = { "9FFFFFFF080000000102030405060708" } },
    { name = "flag bits above 29 bits of an extended id are not the frame's", from_device = true,
      bytes = can(0xE0000321, 0x40, 0, 1, "7F00000000000000"),
      info = "device → host  CAN ch0 E0000321 [1] 7F",
      frames = { "80000321010000007F00000000000000" }, experts = { "canwire.can.id_wide" } },
    { name = "bus error event", from_device = true, bytes = can(0, 0x80, 1, 5, "E102001020000000"),
      info = "device → host  ERROR ch1 bus error (code 0x04) data C1 10 20",
      frames = { "20000088080000000000000000C11020" },
      fields = { ["canwire.error.code"] = 0x04, ["canwire.error.code_data"] = 0xC11020,
                 ["canwire.error.socketcan_id"] = 0x20000088, ["canwire.error.socketcan_data"] = "0000000000C11020" } },
    { name = "overflow event", from_device = true, bytes = can(0, 0x80, 0, 5, "E140007F80000000"),
      info = "device → host  ERROR ch0 overflow (code 0x01) data 00 7F 80",
      frames = { "20000004080000000001000000007F80" },
      fields = { ["canwire.error.socketcan_data"] = "0001000000007F80" } },
    { name = "bus off event", from_device = true, bytes = can(0, 0x80, 2, 3, "E4000000AA000000"),
      info = "device → host  ERROR ch2 bus off (code 0x20) data 00 00 00",
      frames = { "20000040080000000000000000000000" } },
    { name = "error event below length 3 is none", from_device = true, bytes = can(0, 0x80, 0, 2, "E102000000000000"),
      info = "device → host  ERROR ch0 kind E1: no event", frames = {} },
    { name = "heartbeat as the protocol documents it", bytes = bytes("AA 03 A8 01 00"),
      info = "host → device  HEARTBEAT", frames = {}, fields = { ["canwire.heartbeat"] = 0 } },
    { name = "two packets in one segment",
      bytes = bytes("AA 03 A8 01 00") .. can(0x7FF, 0, 1, 1, "AB00000000000000"),
      info = "host → device  HEARTBEAT, CAN ch1 7FF [1] AB", frames = { "000007FF01000000AB00000000000000" } },
    { name = "bytes before a sync byte", bytes = bytes("01 02 AA 03 A8 01 00"),
      info = "host → device  [2 bytes skipped], HEARTBEAT", frames = {},
      experts = { "canwire.skipped.before_sync" } },
    { name = "wrong checksum drops the sync byte only", bytes = bytes("AA 03 00 01 00"),
      info = "host → device  [wrong checksum], [4 bytes skipped]", frames = {},
      fields = { ["canwire.checksum.status"] = 0, ["canwire.checksum.calculated"] = 0xA8 },
      experts = { "canwire.checksum.bad", "canwire.skipped.before_sync" } },
    { name = "unknown type", bytes = bytes("AA 09 00 00"),
      info = "host → device  [unknown type 0x09], [3 bytes skipped]", frames = {},
      experts = { "canwire.type.unknown", "canwire.skipped.before_sync" } },
    { name = "serial text keeps NUL bytes", from_device = true, bytes = packet(6, "43572D53494D003031"),
      info = 'device → host  SERIAL_TEXT "CW-SIM\\x0001"', frames = {} },
    { name = "serial bytes as upper-case hex", from_device = true, bytes = packet(4, "0aBcdE"),
      info = "device → host  SERIAL_BYTES 0ABCDE", frames = {} },
    { name = "short CAN payload is ignored", bytes = packet(1, "00112233"),
      info = "host → device  CAN (short, ignored)", frames = {}, experts = { "canwire.can.short" } },
    { name = "packet split over segments waits for the next one",
      bytes = bytes("AA 03 A8 01 00") .. can(0x123, 0, 0, 2, "1122000000000000"):sub(1, 10),
      info = "host → device  HEARTBEAT", frames = {}, desegment_offset = 5,
      desegment_len = DESEGMENT_ONE_MORE_SEGMENT },
}

-- Every row of the shared table of identifiers against their format
-- (tests/data/wide_ids.txt, beside this folder): the frame handed to the CAN
-- dissector carries the id cut to its width with the frame's own flags, and an id
-- wider than its format is marked.
local table_path = (arg[0]:match("^(.*)[/\\]") or ".") .. "/../data/wide_ids.txt"
local rows = 0
for line in io.lines(table_path) do
    local format, kind, id, length, data, wide = line:match("^(%a+)%s+(%a+)%s+(%x+)%s+(%d+)%s+(%S+)%s+(%S+)")
    if format then
        rows = rows + 1
        local extended, remote = format == "ext", kind == "remote"
        id, length = tonumber(id, 16), tonumber(length)
        if data == "-" then data = "" end
        data = data .. string.rep("0", 16 - #data)
        local width = extended and 0x20000000 or 0x800
        local word = id % width + (extended and 0x80000000 or 0) + (remote and 0x40000000 or 0)
        cases[#cases + 1] = {
            name = "identifier table: " .. line, from_device = true,
            bytes = can(id, (extended and 0x40 or 0) + (remote and 0x20 or 0), 0, length, data),
            frames = { string.format("%08X%02X000000%s", word, math.min(length, 8), data) },
            experts = wide == "wide" and { "canwire.can.id_wide" } or nil,
            fields = { ["canwire.can.id"] = id },
        }
    end
end
check("rows of the identifier table", rows >= 10, true)

for _, case in ipairs(cases) do
    local src, dst = HOST_PORT, DEVICE_PORT
    if case.from_device then src, dst = DEVICE_PORT, HOST_PORT end
    local ok, result = pcall(standin.dissect, proto, case.bytes, src, dst, DEVICE_PORT)
    if not ok then
        check(case.name .. ": dissector ran", tostring(result), "no error")
    else
        if case.info then check(case.name .. ": info", result.info, case.info) end
        check(case.name .. ": consumed", result.consumed, #case.bytes)
        if case.frames then
            check(case.name .. ": frames", table.concat(result.frames, " "), table.concat(case.frames, " "))
        end
        for abbr, want in pairs(case.fields or {}) do
            check(case.name .. ": " .. abbr, (result.fields[abbr] or {})[1], want)
        end
        check(case.name .. ": experts", table.concat(result.experts, " "), table.concat(case.experts or {}, " "))
        check(case.name .. ": desegment offset", result.desegment_offset, case.desegment_offset)
        check(case.name .. ": desegment length", result.desegment_len, case.desegment_len)
    end
end

local total = #bit_cases + #cases
print(string.format("%s with %s: %d cases, %d failed checks%s", _VERSION,
    standin.bitop and "BitOp" or "the arithmetic bit", total, failures,
    standin.bitop and string.format(" (stand-in bit compared with BitOp %d times)", compared) or ""))
os.exit(failures == 0 and 0 or 1)
