// can-utils frame syntax (see frame_syntax.h for each contract).
// Threading: pure functions and plain values, any thread.
#include "tools/common/frame_syntax.h"

#include <algorithm>
#include <cstdio>

namespace canwire::tools {

namespace {

// Converts between can-utils text and the values the tools work with: frames, hex bytes, filters
// and interface numbers. The parsers build their result in a local and assign the output after the
// last check, so a refused text leaves the caller's value untouched. Parsing follows one order, in
// which the text is first proved to be hex, then measured, then converted, because the conversion
// step itself detects nothing. Filters are matched against the identifier combined with its format
// and remote flags, so filter parsing and matching must use the same flag bits. Nothing is kept
// between calls.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False for empty text, which is how a missing identifier or mask ("123:" or "#") gets refused by
// the callers.
bool AllHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

// At most 8 hex digits into a 32-bit value; the caller has checked AllHex.
std::uint32_t HexToU32(const std::string& text) {
    std::uint32_t value = 0;
    // Each digit moves the earlier ones up four bits: "7FF" goes 7, 7F, 7FF. A ninth digit would
    // push the first one out unnoticed, and a non-hex character would add -1 as all ones, so
    // callers must check both first.
    for (char c : text) value = (value << 4) | static_cast<std::uint32_t>(HexValue(c));
    return value;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// --- frames ------------------------------------------------------------------

bool ParseHexBytes(const std::string& text, std::size_t maxBytes, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& error) {
    // Collected apart from `bytes`, which is replaced as a whole at the end, not appended to.
    // Empty text runs no loop and gives zero bytes, so "123#" is a frame of length 0.
    std::vector<std::uint8_t> parsed;
    const std::string prefix = what + " " + Quote(text) + ": ";
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '.') {
            // A dot may stand before or after a byte, as cansend takes it ("11.22",
            // ".11", "11."), but two in a row leave out a byte: "11..22" is refused.
            if (i + 1 < text.size() && text[i + 1] == '.') {
                error = prefix + "an empty byte between two dots";
                return false;
            }
            ++i;
            continue;
        }
        if (HexValue(text[i]) < 0) {
            error = prefix + Quote(std::string(1, text[i])) + " is not a hex digit";
            return false;
        }
        // Catches an odd digit at the end ("112") and one cut off by a dot ("1.2"), and also keeps
        // the read of the next character inside the text.
        if (i + 1 >= text.size() || text[i + 1] == '.') {
            error = prefix + "a byte needs two hex digits";
            return false;
        }
        if (HexValue(text[i + 1]) < 0) {
            error = prefix + Quote(std::string(1, text[i + 1])) + " is not a hex digit";
            return false;
        }
        // Tested only once a further complete byte has been read, so a closing dot after the last
        // allowed byte still passes.
        if (parsed.size() == maxBytes) {
            error = prefix + "more than " + std::to_string(maxBytes) + " data bytes";
            return false;
        }
        parsed.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
        i += 2;
    }
    bytes = parsed;
    return true;
}

bool ParseHexId(const std::string& text, std::uint32_t& value) {
    if (!AllHex(text) || text.size() > 8) return false;
    value = HexToU32(text);
    return true;
}

bool ParseFrame(const std::string& text, CanFrame& frame, std::string& error) {
    const std::string prefix = "frame " + Quote(text) + ": ";
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = prefix + "missing '#' between identifier and data (example: 123#1122)";
        return false;
    }
    const std::string idText = text.substr(0, hash);
    const std::string dataText = text.substr(hash + 1);
    // Looked for before the identifier is checked, so "123##1" gets the CAN FD message and not a
    // complaint about '#' as a hex digit.
    if (!dataText.empty() && dataText[0] == '#') {
        error = prefix + "CAN FD frames ('##') are not supported";
        return false;
    }
    if (idText.empty()) {
        error = prefix + "missing identifier before '#'";
        return false;
    }
    if (!AllHex(idText)) {
        error = prefix + "identifier " + Quote(idText) + " is not hexadecimal";
        return false;
    }
    // The digit count alone chooses the format: "123" is standard and "00000123" is extended,
    // although both have the value 0x123. This is why leading zeros matter here.
    if (idText.size() != 3 && idText.size() != 8) {
        error = prefix + "identifier " + Quote(idText) +
                " must have 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    // Zero-initialised, so the fields not set below, and the data bytes past `length`, are 0.
    CanFrame parsed{};
    parsed.isExtended = idText.size() == 8 ? 1 : 0;
    parsed.id = HexToU32(idText);
    // Three hex digits can reach FFF, but a standard identifier has 11 bits: "7FF" passes and
    // "800" is refused.
    if (!parsed.isExtended && parsed.id > kMaxStandardId) {
        error = prefix + "standard identifier " + idText + " is larger than 7FF";
        return false;
    }
    if (parsed.isExtended && parsed.id > kMaxExtendedId) {
        error = prefix + "extended identifier " + idText + " is larger than 1FFFFFFF";
        return false;
    }
    // 'R' is not a hex digit, so this test can't take a data frame for a remote one. It returns
    // before the byte parser, which would refuse the letter.
    if (!dataText.empty() && (dataText[0] == 'R' || dataText[0] == 'r')) {
        parsed.isRemote = 1;
        const std::string lengthText = dataText.substr(1);
        if (lengthText.size() > 1 || (lengthText.size() == 1 && (lengthText[0] < '0' || lengthText[0] > '8'))) {
            error = prefix + "a remote frame takes one length digit 0 to 8 after 'R'";
            return false;
        }
        // A remote frame carries a length but no data: "R3" gives length 3 with the data bytes
        // left at 0, and a bare "R" gives 0.
        parsed.length = lengthText.empty() ? 0 : static_cast<std::uint8_t>(lengthText[0] - '0');
        frame = parsed;
        return true;
    }
    std::vector<std::uint8_t> data;
    std::string dataError;
    if (!ParseHexBytes(dataText, 8, "data", data, dataError)) {
        error = prefix + dataError;
        return false;
    }
    parsed.length = static_cast<std::uint8_t>(data.size());
    // The limit of 8 passed to ParseHexBytes keeps this copy inside the record's data array.
    std::copy(data.begin(), data.end(), parsed.data);
    frame = parsed;
    return true;
}

bool IdWiderThanFormat(const CanFrame& frame) { return frame.id != IdOfFormat(frame); }

std::uint32_t IdOfFormat(const CanFrame& frame) {
    // Only the frame's own format bit chooses the mask, so a standard frame with id 0x12345
    // becomes 0x345.
    return frame.id & (frame.isExtended ? kMaxExtendedId : kMaxStandardId);
}

std::string FormatFrame(const CanFrame& frame) { return FormatFrameWithId(IdOfFormat(frame), frame); }

std::string FormatFrameWithId(std::uint32_t idValue, const CanFrame& frame) {
    char id[16];
    // The widths are minimums, so a wider value is written in full and never cut. Eight digits and
    // the terminator fit the buffer.
    std::snprintf(id, sizeof id, frame.isExtended ? "%08X" : "%03X", static_cast<unsigned>(idValue));
    std::string out = std::string(id) + "#";
    if (frame.isRemote) {
        out += "R";
        // One character can hold only 1 to 8. Length 0 gives a bare "R", which parses back to 0,
        // and a larger length is left out too.
        if (frame.length > 0 && frame.length <= 8) out += static_cast<char>('0' + frame.length);
        return out;
    }
    const int shown = std::min<int>(frame.length, 8);
    for (int i = 0; i < shown; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        out += byte;
    }
    return out;
}

// --- filters -----------------------------------------------------------------

std::uint32_t FlaggedCanId(const CanFrame& frame) {
    return frame.id | (frame.isExtended ? kCanEffFlag : 0u) | (frame.isRemote ? kCanRtrFlag : 0u);
}

bool Filter::Passes(const CanFrame& frame) const {
    // Both sides are masked, so identifier bits outside the mask are ignored: with 123:700, frame
    // 0x1FF passes because both sides give 0x100.
    const bool match = (FlaggedCanId(frame) & mask) == (id & mask);
    return inverted ? !match : match;
}

bool ParseFilter(const std::string& text, Filter& filter, std::string& error) {
    const std::string prefix = "filter " + Quote(text) + ": ";
    // Splits at the first separator. A second one stays in the mask text and fails the hex check,
    // so "123:7FF:1" is refused.
    const std::size_t colon = text.find_first_of(":~");
    if (colon == std::string::npos) {
        error = prefix + "expected ID:MASK, ID~MASK, #ERRMASK or j (example: 123:7FF)";
        return false;
    }
    const std::string idText = text.substr(0, colon);
    const std::string maskText = text.substr(colon + 1);
    for (const auto* part : {&idText, &maskText}) {
        const char* name = part == &idText ? "identifier " : "mask ";
        if (!AllHex(*part)) {
            error = prefix + name + Quote(*part) + " is not hexadecimal";
            return false;
        }
        if (part->size() > 8) {
            error = prefix + name + Quote(*part) + " has more than 8 hex digits";
            return false;
        }
    }
    Filter parsed;
    parsed.id = HexToU32(idText);
    // Without this, a mask such as FFFFFFFF would also compare the error flag. Cleared, it becomes
    // DFFFFFFF.
    parsed.mask = HexToU32(maskText) & ~kCanErrFlag;
    parsed.inverted = text[colon] == '~';
    if ((parsed.id & kCanErrFlag) != 0) {
        error = prefix + "identifier " + idText +
                " is larger than 1FFFFFFF and carries the error flag (error events take #ERRMASK)";
        return false;
    }
    // Set after the error flag check and judged by digit count, not by value: "00000123" asks for
    // extended frames if the mask includes the top bit, while "123" leaves that bit 0.
    if (idText.size() == 8) parsed.id |= kCanEffFlag;
    filter = parsed;
    return true;
}

bool PassesAny(const std::vector<Filter>& filters, const CanFrame& frame) {
    if (filters.empty()) return true;
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.Passes(frame); });
}

bool FilterSet::PassesFrame(const CanFrame& frame) const {
    if (!join) return PassesAny(filters, frame);
    // With "j" alone there are no filters, and all_of over an empty list is true, so every frame
    // still passes.
    return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.Passes(frame); });
}

bool FilterSet::PassesErrorClass(std::uint32_t classBits) const {
    return !hasErrorMask || (classBits & errorMask & kCanErrMask) != 0;
}

bool ParseFilterSet(const std::vector<std::string>& texts, FilterSet& set, std::string& error) {
    // Starts from what `set` already holds, so repeated calls add up, and is written back only
    // when every text was good.
    FilterSet result = set;
    for (const auto& text : texts) {
        if (text == "j" || text == "J") {
            result.join = true;
            continue;
        }
        if (!text.empty() && text[0] == '#') {
            const std::string maskText = text.substr(1);
            if (!AllHex(maskText) || maskText.size() > 8) {
                error = "filter " + Quote(text) + ": error mask " + Quote(maskText) +
                        " is not 1 to 8 hex digits (example: #FFFFFFFF, every error class)";
                return false;
            }
            result.hasErrorMask = true;
            // A later error mask replaces an earlier one, while data filters accumulate. "#0"
            // still sets hasErrorMask, which is what makes it block every class.
            result.errorMask = HexToU32(maskText);
            continue;
        }
        Filter filter;
        if (!ParseFilter(text, filter, error)) return false;
        result.filters.push_back(filter);
    }
    set = result;
    return true;
}

// --- interface names ---------------------------------------------------------

bool ParseCanInterface(const std::string& text, std::uint32_t& number) {
    // Four to six characters means "can" plus one to three digits, so the value stays at 999 or
    // below and can't overflow. The match is case-sensitive, and "can01" also gives 1.
    if (text.size() < 4 || text.size() > 6 || text.compare(0, 3, "can") != 0) return false;
    std::uint32_t value = 0;
    for (std::size_t i = 3; i < text.size(); ++i) {
        if (!IsDigit(text[i])) return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    number = value;
    return true;
}

bool LooksLikeInterface(const std::string& text) {
    std::uint32_t ignored = 0;
    // Names that parse as a channel number are excluded. "can1234" is too long for that, so it
    // counts as an interface name here.
    if (text.empty() || !IsLetter(text[0]) || ParseCanInterface(text, ignored)) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return IsLetter(c) || IsDigit(c); });
}

}  // namespace canwire::tools
