-- wireshark_standin.lua: the part of Wireshark's Lua API that canwire.lua uses,
-- small enough to run the dissector under a bare Lua interpreter (5.1 to 5.4), and
-- BitOp's global `bit` written in plain arithmetic. It records what the dissector
-- shows: the Info column, the tree's fields, the SocketCAN frames it hands on and
-- its reassembly requests.
-- Threading: one interpreter, one thread.
--
-- `bit` is BitOp itself where Debian's lua-bitop is installed (the library every
-- Wireshark with Lua carries), else the arithmetic version below, which behaves as
-- BitOp does: arguments are taken modulo 2^32 and every result is a signed 32-bit
-- number, so bit.bor(0x80000000, 0x123) is -2147483357, not 2147483939. `bit32` is
-- removed, as in a Wireshark built with Lua 5.4, so that the dissector fails here
-- if it still calls it.

local standin = {}

local TWO_32, TWO_31 = 4294967296, 2147483648

local function to_u32(x)
    return math.floor(x) % TWO_32
end

local function to_signed(x)
    if x >= TWO_31 then return x - TWO_32 end
    return x
end

-- Bit by bit over the 32 bits of `a` and `b`; `keep(x, y)` says whether a result
-- bit is set from the two argument bits (0 or 1).
local function bitwise(a, b, keep)
    a, b = to_u32(a), to_u32(b)
    local result, weight = 0, 1
    for _ = 1, 32 do
        local x, y = a % 2, b % 2
        if keep(x, y) then result = result + weight end
        a, b, weight = (a - x) / 2, (b - y) / 2, weight * 2
    end
    return to_signed(result)
end

local function fold(keep)
    return function(first, ...)
        local result = to_signed(to_u32(first))
        for i = 1, select("#", ...) do result = bitwise(result, (select(i, ...)), keep) end
        return result
    end
end

standin.arithmetic_bit = {
    tobit = function(x) return to_signed(to_u32(x)) end,
    band = fold(function(x, y) return x == 1 and y == 1 end),
    bor = fold(function(x, y) return x == 1 or y == 1 end),
    bxor = fold(function(x, y) return x ~= y end),
    lshift = function(x, n) return to_signed(to_u32(to_u32(x) * 2 ^ (n % 32))) end,
    rshift = function(x, n) return to_signed(math.floor(to_u32(x) / 2 ^ (n % 32))) end,
}
local has_bitop, bitop = pcall(require, "bit")
standin.bitop = has_bitop and type(bitop) == "table" and bitop or nil
bit = standin.bitop or standin.arithmetic_bit
bit32 = nil

------------------------------------------------------------------------------
-- Buffers: Tvb, TvbRange, ByteArray. A Tvb holds a Lua string of bytes.

local Tvb, TvbRange = {}, {}

local function new_tvb(bytes)
    return setmetatable({ bytes = bytes }, Tvb)
end

Tvb.__index = Tvb
Tvb.__call = function(self, offset, length)
    offset = offset or 0
    length = length or (#self.bytes - offset)
    assert(offset >= 0 and length >= 0 and offset + length <= #self.bytes,
        string.format("range %d+%d outside a buffer of %d bytes", offset, length, #self.bytes))
    return setmetatable({ tvb = self, offset = offset, length = length }, TvbRange)
end
function Tvb:len() return #self.bytes end
function Tvb:range() return self(0, #self.bytes) end
function Tvb:raw(offset, length)
    local range = self(offset, length)
    return self.bytes:sub(range.offset + 1, range.offset + range.length)
end

TvbRange.__index = TvbRange
function TvbRange:uint()
    assert(self.length >= 1 and self.length <= 4, "uint() of " .. self.length .. " bytes")
    local value = 0
    for i = 1, self.length do value = value * 256 + self.tvb.bytes:byte(self.offset + i) end
    return value
end
function TvbRange:len() return self.length end
function TvbRange:raw() return self.tvb.bytes:sub(self.offset + 1, self.offset + self.length) end

local ByteArray_mt = {}
ByteArray_mt.__index = ByteArray_mt
function ByteArray_mt:set_size(n)
    for i = 1, n do self.values[i] = self.values[i] or 0 end
    for i = n + 1, #self.values do self.values[i] = nil end
end
function ByteArray_mt:set_index(i, value)
    assert(i >= 0 and i < #self.values, "set_index " .. i .. " outside " .. #self.values .. " bytes")
    assert(value == math.floor(value) and value >= 0 and value <= 255, "set_index: byte " .. tostring(value))
    self.values[i + 1] = value
end
function ByteArray_mt:tvb()
    local chars = {}
    for i, value in ipairs(self.values) do chars[i] = string.char(value) end
    return new_tvb(table.concat(chars))
end
ByteArray = { new = function() return setmetatable({ values = {} }, ByteArray_mt) end }

local function hex(bytes)
    return (bytes:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

------------------------------------------------------------------------------
-- Declarations: protocols, fields, expert infos, preferences, tables.

local function labelled(kind)
    return function(abbr) return { abbr = abbr, kind = kind } end
end
ProtoField = {
    uint8 = labelled("uint"), uint16 = labelled("uint"), uint24 = labelled("uint"), uint32 = labelled("uint"),
    bool = labelled("uint"), bytes = labelled("bytes"), string = labelled("string"),
}
ProtoExpert = { new = function(abbr) return { abbr = abbr, expert = true } end }

local function names() return setmetatable({}, { __index = function(_, key) return key end }) end
expert = { group = names(), severity = names() }
base = names()
wtap_encaps = { SOCKETCAN = "SOCKETCAN" }
DESEGMENT_ONE_MORE_SEGMENT = 0x0fffffff

Pref = {
    range = function(_, default) return { pref = default } end,
    bool = function(_, default) return { pref = default } end,
}

standin.protocols = {}
function Proto(name)
    local prefs = setmetatable({}, { __newindex = function(t, key, pref) rawset(t, key, pref.pref) end })
    local proto = { name = name, prefs = prefs, is_proto = true }
    standin.protocols[name] = proto
    return proto
end

local can_dissector = {}
function can_dissector.call(_, tvb) standin.result.frames[#standin.result.frames + 1] = hex(tvb.bytes) end
local dissector_table = {
    get_dissector = function() return can_dissector end,
    add_for_decode_as = function() end,
    add = function() end,
    remove = function() end,
}
DissectorTable = { get = function() return dissector_table end }

-- tcp.stream: the stand-in has no TCP, so no field value and no SYN.
Field = { new = function() return function() end end }
Listener = { new = function() return {} end }

------------------------------------------------------------------------------
-- What a dissector call writes: the tree and the columns.

local TreeItem = {}
TreeItem.__index = TreeItem

-- add(field, range [, value]) or add(field, value) or add(proto, range, text).
function TreeItem:add(what, range_or_value, shown)
    local child = setmetatable({}, TreeItem)
    if type(what) == "table" and what.abbr then
        local value = range_or_value
        if getmetatable(range_or_value) == TvbRange then
            if shown ~= nil then
                value = shown
            elseif what.kind == "uint" then
                value = range_or_value:uint()
            else
                value = hex(range_or_value:raw())
            end
        end
        local fields = standin.result.fields
        fields[what.abbr] = fields[what.abbr] or {}
        table.insert(fields[what.abbr], value)
    end
    return child
end
function TreeItem:append_text() return self end
function TreeItem:set_generated() return self end
function TreeItem:add_proto_expert_info(expert_field)
    table.insert(standin.result.experts, expert_field.abbr)
    return self
end

local Column = {}
Column.__index = Column
function Column:append(text) self.text = self.text .. text end
function Column:fence() self.fenced = #self.text end
function Column:clear() self.text = self.text:sub(1, self.fenced or 0) end
function Column:clear_fence() self.fenced = nil end
Column.__tostring = function(self) return self.text end

local function new_columns()
    local info = setmetatable({ text = "" }, Column)
    return setmetatable({}, {
        __index = function(_, key) if key == "info" then return info end end,
        __newindex = function(_, key, value) if key == "info" then info.text = tostring(value) end end,
    })
end

------------------------------------------------------------------------------
-- Running the dissector.

-- Loads the dissector script; returns its protocol.
function standin.load(path)
    dofile(path)
    return assert(standin.protocols.canwire, "the script registers no protocol named canwire")
end

-- One dissector call on `bytes` (a Lua string), sent from `src_port` to `dst_port`
-- with the dissector chosen by `port`. Returns what it showed:
--   info (the Info column), frames (hex of each SocketCAN frame handed on), fields
--   (abbr -> list of values), experts (abbrs), consumed (the return value),
--   desegment_offset and desegment_len (nil unless it asked for more).
function standin.dissect(proto, bytes, src_port, dst_port, port)
    standin.result = { frames = {}, fields = {}, experts = {} }
    local pinfo = {
        cols = new_columns(), private = {}, src = "127.0.0.1", dst = "127.0.0.1",
        src_port = src_port, dst_port = dst_port, match_uint = port, can_desegment = 1,
    }
    local consumed = proto.dissector(new_tvb(bytes), pinfo, setmetatable({}, TreeItem))
    local result = standin.result
    result.info = pinfo.cols.info.text
    result.consumed = consumed
    result.desegment_offset, result.desegment_len = pinfo.desegment_offset, pinfo.desegment_len
    return result
end

return standin
