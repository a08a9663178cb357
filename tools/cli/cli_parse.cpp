// Parsers for the command-line tools (see cli_parse.h for each contract).
// Threading: pure functions and plain values, any thread.
#include "tools/cli/cli_parse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace canwire::cli {

namespace {

// Both limits have all their low bits set (11 and 29 of them), which lets FrameGenerator use them
// as masks for random ids as well as upper bounds.
constexpr std::uint32_t kMaxStandardId = 0x7FF;
constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;

// Accepts both letter cases and returns -1 for any other character; callers test for a negative
// result before they use the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllHex(const std::string& text) {
    // The empty check is needed because all_of is true for an empty range, and an empty identifier
    // or mask would then read as 0.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return HexValue(c) >= 0; });
}

// At most 8 hex digits into a 32-bit value; the caller has checked AllHex.
std::uint32_t HexToU32(const std::string& text) {
    // Each digit moves the value up four bits: "123" goes through 0x1 and 0x12 to 0x123. A ninth
    // digit would push the first one out.
    std::uint32_t value = 0;
    for (char c : text) value = (value << 4) | static_cast<std::uint32_t>(HexValue(c));
    return value;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string Hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(value));
    return buffer;
}

}  // namespace

// --- frames ------------------------------------------------------------------

bool ParseHexBytes(const std::string& text, std::size_t maxBytes, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& error) {
    // The output is cleared first and filled as the text is read, so after a failure it holds the
    // bytes before the error. Empty text succeeds with no bytes.
    bytes.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        // Dots may stand before, between or after bytes, but not inside one: "11.22" gives two
        // bytes, "1.122" is refused.
        if (text[i] == '.') {
            ++i;
            continue;
        }
        if (HexValue(text[i]) < 0) {
            error = what + " " + Quote(text) + ": " + Quote(std::string(1, text[i])) + " is not a hex digit";
            return false;
        }
        // This test must come before text[i + 1] is used as a digit, since an odd number of digits
        // ends the text here.
        if (i + 1 >= text.size() || text[i + 1] == '.') {
            error = what + " " + Quote(text) + ": a byte needs two hex digits";
            return false;
        }
        if (HexValue(text[i + 1]) < 0) {
            error = what + " " + Quote(text) + ": " + Quote(std::string(1, text[i + 1])) + " is not a hex digit";
            return false;
        }
        // The limit is tested only once another complete byte has been read, so dots after the
        // last allowed byte do no harm.
        if (bytes.size() == maxBytes) {
            error = what + " " + Quote(text) + ": more than " + std::to_string(maxBytes) + " data bytes";
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
        i += 2;
    }
    return true;
}

bool ParseFrame(const std::string& text, CanFrame& frame, std::string& error) {
    const std::string prefix = "frame " + Quote(text) + ": ";
    // The first '#' splits the text, so the second one of "123##1" becomes the first data
    // character and is recognised below.
    const std::size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = prefix + "missing '#' between identifier and data (example: 123#1122)";
        return false;
    }
    const std::string idText = text.substr(0, hash);
    const std::string dataText = text.substr(hash + 1);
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
    // The number of digits, not the value, chooses the format: "123" is standard and "00000123" is
    // extended, with the same id 0x123. It also keeps the text within what HexToU32 can hold.
    if (idText.size() != 3 && idText.size() != 8) {
        error = prefix + "identifier " + Quote(idText) +
                " must have 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    // Fields are collected here and copied to the caller's frame only on success, so an error
    // leaves that frame unchanged.
    CanFrame parsed{};
    parsed.isExtended = idText.size() == 8 ? 1 : 0;
    parsed.id = HexToU32(idText);
    // Three hex digits reach FFF but a standard identifier has 11 bits, so 800 to FFF must be
    // refused.
    if (!parsed.isExtended && parsed.id > kMaxStandardId) {
        error = prefix + "standard identifier " + idText + " is larger than 7FF";
        return false;
    }
    // Eight digits can hold 32 bits, three more than an extended identifier has.
    if (parsed.isExtended && parsed.id > kMaxExtendedId) {
        error = prefix + "extended identifier " + idText + " is larger than 1FFFFFFF";
        return false;
    }
    // 'R' is not a hex digit, so it cannot be confused with data. "R" alone gives length 0 and
    // "R4" gives length 4; the data bytes stay zero.
    if (!dataText.empty() && (dataText[0] == 'R' || dataText[0] == 'r')) {
        parsed.isRemote = 1;
        const std::string lengthText = dataText.substr(1);
        if (lengthText.size() > 1 || (lengthText.size() == 1 && (lengthText[0] < '0' || lengthText[0] > '8'))) {
            error = prefix + "a remote frame takes one length digit 0 to 8 after 'R'";
            return false;
        }
        parsed.length = lengthText.empty() ? 0 : static_cast<std::uint8_t>(lengthText[0] - '0');
        frame = parsed;
        return true;
    }
    std::vector<std::uint8_t> data;
    std::string dataError;
    // The message goes to a separate string so that the whole frame text can be put in front of
    // it.
    if (!ParseHexBytes(dataText, 8, "data", data, dataError)) {
        error = prefix + dataError;
        return false;
    }
    parsed.length = static_cast<std::uint8_t>(data.size());
    // The limit of 8 passed to ParseHexBytes keeps this copy inside the frame's data array.
    std::copy(data.begin(), data.end(), parsed.data);
    frame = parsed;
    return true;
}

// Writes the form that ParseFrame reads. Nothing is checked here, so a standard frame with an id
// above 7FF prints more than three digits, which ParseFrame would refuse.
std::string FormatFrame(const CanFrame& frame) {
    char id[16];
    std::snprintf(id, sizeof id, frame.isExtended ? "%08X" : "%03X", static_cast<unsigned>(frame.id));
    std::string out = std::string(id) + "#";
    if (frame.isRemote) {
        out += "R";
        // Length 0 is written as a bare "R", which ParseFrame reads back as 0. A length above 8
        // has no single valid digit and is left out too.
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

bool Filter::Passes(const CanFrame& frame) const {
    // Only bits set in the mask count: id 123 with mask 7F0 matches 120 to 12F, and mask 0 matches
    // every frame. The standard or extended format is not compared.
    const bool match = (frame.id & mask) == (id & mask);
    return inverted ? !match : match;
}

bool ParseFilter(const std::string& text, Filter& filter, std::string& error) {
    const std::string prefix = "filter " + Quote(text) + ": ";
    // The first ':' or '~' is the separator; a second one ends up in the mask text and fails the
    // hex check.
    const std::size_t colon = text.find_first_of(":~");
    if (colon == std::string::npos) {
        if (!text.empty() && text[0] == '#')
            error = prefix + "error-mask filters are not supported (error events are always shown)";
        else
            error = prefix + "expected ID:MASK or ID~MASK (example: 123:7FF)";
        return false;
    }
    const std::string idText = text.substr(0, colon);
    const std::string maskText = text.substr(colon + 1);
    // Both parts go through the same checks; comparing the pointer tells which name belongs in the
    // message.
    for (const auto* part : {&idText, &maskText}) {
        const char* name = part == &idText ? "identifier " : "mask ";
        if (!AllHex(*part)) {
            error = prefix + name + Quote(*part) + " is not hexadecimal";
            return false;
        }
        // HexToU32 holds eight digits, so longer text must be stopped before the conversion.
        if (part->size() > 8) {
            error = prefix + name + Quote(*part) + " has more than 8 hex digits";
            return false;
        }
    }
    Filter parsed;
    parsed.id = HexToU32(idText);
    parsed.mask = HexToU32(maskText);
    parsed.inverted = text[colon] == '~';
    // Only the identifier has this limit; a mask may use all 32 bits, so FFFFFFFF is accepted.
    if (parsed.id > kMaxExtendedId) {
        error = prefix + "identifier " + idText + " is larger than 1FFFFFFF";
        return false;
    }
    filter = parsed;
    return true;
}

bool PassesAny(const std::vector<Filter>& filters, const CanFrame& frame) {
    // Without this line an empty list would block every frame, because any_of is false for an
    // empty range.
    if (filters.empty()) return true;
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f.Passes(frame); });
}

// --- numbers, ports, addresses ------------------------------------------------

bool ParseUnsigned(const std::string& text, std::uint64_t max, const std::string& what, std::uint64_t& value,
                   std::string& error) {
    // Only digits are allowed, so signs, spaces and hex prefixes are refused, as is empty text.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        error = what + ": " + Quote(text) + " is not a number";
        return false;
    }
    std::uint64_t result = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests the limit before multiplying, so the result cannot overflow. With max 65535 and
        // result 6553, digit 5 passes and digit 6 fails, because (65535 - 6) / 10 is 6552. Testing
        // the digit first keeps max - digit from wrapping when max is below 9.
        if (digit > max || result > (max - digit) / 10) {
            error = what + ": " + Quote(text) + " is larger than " + std::to_string(max);
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool ParseSeconds(const std::string& text, const std::string& what, double& seconds, std::string& error) {
    const std::size_t dot = text.find('.');
    // Without a dot the position is npos, and substr then takes the whole text.
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // One side of the dot may be empty, so "5." and ".5" are accepted but "." is not. The whole
    // part is limited to nine digits.
    if (text.empty() || (whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        whole.size() > 9) {
        error = what + ": " + Quote(text) + " is not a number of seconds";
        return false;
    }
    // The added zeros give stod a digit on both sides of the dot without changing the value: ".5"
    // becomes "0.50" and "5." becomes "05.0".
    seconds = std::stod("0" + whole + "." + fraction + "0");
    return true;
}

bool ParsePort(const std::string& text, const std::string& what, bool allowZero, std::uint16_t& port,
               std::string& error) {
    std::uint64_t value = 0;
    const std::string range = allowZero ? "0 to 65535" : "1 to 65535";
    // The message from ParseUnsigned is replaced below, so text that is no number and a number out
    // of range both report the allowed range.
    if (!ParseUnsigned(text, 65535, what, value, error) || (value == 0 && !allowZero)) {
        error = what + ": " + Quote(text) + " is not a port (" + range + ")";
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseIpv4(const std::string& text, const std::string& what, std::string& error) {
    int parts = 0;
    std::size_t start = 0;
    bool good = true;
    // Checks one part per pass and stops at the first bad part or after the last one. An empty
    // part, as in "1..2.3", fails in ParseUnsigned.
    while (good) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::uint64_t value = 0;
        std::string ignored;
        good = part.size() <= 3 && ParseUnsigned(part, 255, what, value, ignored);
        // Counted before the loop ends, so the last part is included: "1.2.3" gives 3 and is
        // refused below, as is an address with five parts.
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!good || parts != 4) {
        error = what + ": " + Quote(text) + " is not a dotted IPv4 address (example: 192.168.1.10)";
        return false;
    }
    return true;
}

bool ParseHostPort(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                   std::string& error) {
    // Splits at the last colon; an earlier one stays in the host text and fails the address check.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = what + ": " + Quote(text) + " is not HOST:PORT (example: 127.0.0.1:4001)";
        return false;
    }
    const std::string hostText = text.substr(0, colon);
    if (!ParseIpv4(hostText, what, error)) return false;
    // ParsePort writes the port only when it succeeds, and it is the last step that can fail, so
    // host and port change together or not at all.
    if (!ParsePort(text.substr(colon + 1), what, false, port, error)) return false;
    host = hostText;
    return true;
}

bool ParseChannelList(const std::string& text, std::uint32_t channelCount, std::vector<std::uint32_t>& channels,
                      std::string& error) {
    std::vector<std::uint32_t> result;
    if (text == "all") {
        for (std::uint32_t c = 0; c < channelCount; ++c) result.push_back(c);
        channels = result;
        return true;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The limit of 255 only bounds the number; the next test compares it with the device. On
        // two channels, "5" is reported as a channel that does not exist and "300" as larger than
        // 255.
        std::uint64_t value = 0;
        if (!ParseUnsigned(part, 255, "--channel", value, error)) return false;
        if (value >= channelCount) {
            error = "--channel: channel " + part + " does not exist on a device with " +
                    std::to_string(channelCount) + " channels (0 to " + std::to_string(channelCount - 1) + ")";
            return false;
        }
        // Compares values, not text, so "1,01" is a duplicate. The order given is kept: "1,0"
        // yields channel 1 first.
        if (std::find(result.begin(), result.end(), value) != result.end()) {
            error = "--channel: channel " + part + " is given twice";
            return false;
        }
        result.push_back(static_cast<std::uint32_t>(value));
        if (comma == std::string::npos) break;
        // After a trailing comma the next part is empty, so "0," is refused as not a number.
        start = comma + 1;
    }
    channels = result;
    return true;
}

// --- generated traffic ---------------------------------------------------------

bool ParseIdPattern(const std::string& text, bool extended, Pattern& pattern, std::string& error) {
    // Neither 'i' nor 'r' is a hex digit, so these words cannot hide a valid identifier.
    if (text == "i") {
        pattern.idMode = Pattern::Mode::Increment;
        return true;
    }
    if (text == "r") {
        pattern.idMode = Pattern::Mode::Random;
        return true;
    }
    // The limit depends on `extended`, so the caller must know the frame format before it parses
    // the identifier.
    const std::uint32_t max = extended ? kMaxExtendedId : kMaxStandardId;
    if (!AllHex(text) || text.size() > 8) {
        error = "identifier pattern " + Quote(text) + ": expected i, r or a hex identifier";
        return false;
    }
    const std::uint32_t id = HexToU32(text);
    if (id > max) {
        error = "identifier pattern " + Quote(text) + ": larger than " + Hex(max) +
                (extended ? "" : " (use -e for extended identifiers)");
        return false;
    }
    pattern.idMode = Pattern::Mode::Fixed;
    pattern.fixedId = id;
    return true;
}

bool ParseDataPattern(const std::string& text, Pattern& pattern, std::string& error) {
    if (text == "i") {
        pattern.dataMode = Pattern::Mode::Increment;
        return true;
    }
    if (text == "r") {
        pattern.dataMode = Pattern::Mode::Random;
        return true;
    }
    // Parsing into a local leaves the pattern unchanged when the text is bad. Empty text is
    // accepted and gives fixed data of zero bytes.
    std::vector<std::uint8_t> bytes;
    if (!ParseHexBytes(text, 8, "data pattern", bytes, error)) return false;
    pattern.dataMode = Pattern::Mode::Fixed;
    pattern.fixedData = bytes;
    return true;
}

// The seed is taken from the parameter rather than the member, so it does not matter in which
// order the members are declared.
FrameGenerator::FrameGenerator(const Pattern& pattern_) : pattern(pattern_), random(pattern_.seed) {}

// Builds the next frame from the pattern and advances the state that its modes use: nextId,
// counter or the random source. Calls therefore depend on those before them, and one generator
// gives one continuous sequence.
CanFrame FrameGenerator::Next() {
    const std::uint32_t maxId = pattern.extended ? kMaxExtendedId : kMaxStandardId;
    CanFrame frame{};
    frame.isExtended = pattern.extended ? 1 : 0;
    frame.isRemote = pattern.remote ? 1 : 0;
    switch (pattern.idMode) {
        case Pattern::Mode::Increment:
            frame.id = nextId;
            // The id is used first and then advanced, going back to 0 after the largest one, so a
            // standard frame never gets an id above 7FF.
            nextId = nextId >= maxId ? 0 : nextId + 1;
            break;
        case Pattern::Mode::Random:
            // The limit is all ones in binary, so the mask keeps the id in range without favouring
            // some ids.
            frame.id = static_cast<std::uint32_t>(random()) & maxId;
            break;
        case Pattern::Mode::Fixed:
            frame.id = pattern.fixedId;
            break;
    }
    frame.length = pattern.length;
    // Fixed data sets the length unless one was given: 1122 makes a two-byte frame. With a given
    // length of 4 the same data is followed by two zero bytes.
    if (pattern.dataMode == Pattern::Mode::Fixed && !pattern.lengthGiven)
        frame.length = static_cast<std::uint8_t>(pattern.fixedData.size());
    // A remote frame carries no data, so its bytes stay zero and neither the counter nor the
    // random source advances here.
    if (!pattern.remote) {
        switch (pattern.dataMode) {
            case Pattern::Mode::Increment:
                // The lowest byte goes first: counter 0x0102 gives 02 01 and then zeros. All eight
                // bytes are written whatever the length, so a one-byte frame repeats after 256
                // frames.
                for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(counter >> (8 * i));
                ++counter;
                break;
            case Pattern::Mode::Random:
                // Eight numbers are drawn whatever the length, so a different length does not
                // shift the later random values.
                for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(random());
                break;
            case Pattern::Mode::Fixed:
                // Relies on fixedData having at most eight bytes, which ParseDataPattern ensures.
                std::copy(pattern.fixedData.begin(), pattern.fixedData.end(), frame.data);
                break;
        }
    }
    return frame;
}

// --- options -----------------------------------------------------------------

const std::string* ParsedArgs::Last(const std::string& name) const {
    // Returns a pointer into this object, valid only while the stored values stay unchanged, or
    // null when the option was not given. When it was repeated, the last one counts.
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return nullptr;
    return &it->second.back();
}

bool ParseArgs(const std::vector<OptionDef>& defs, const std::vector<std::string>& args, ParsedArgs& out,
               std::string& error) {
    ParsedArgs parsed;
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty word are positional. Other words with a leading dash are options
        // until "--" has been seen, so "-5" is looked up as an option.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::string inlineValue;
        bool hasInline = false;
        if (arg[1] == '-') {
            // Splits at the first '=', so a value may itself contain one: "--name=a=b" gives the
            // value "a=b".
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
            for (const auto& s : defs)
                if (s.longName == name) def = &s;
        } else {
            // A short name of 0 marks an option that has only a long name and must not match here.
            for (const auto& s : defs)
                if (s.shortName != 0 && s.shortName == arg[1]) def = &s;
            // The rest of the word is the value of a short option that takes one, as in "-n5".
            if (def != nullptr && arg.size() > 2) {
                if (!def->takesValue) def = nullptr;  // "-xy" bundles are not supported
                else {
                    inlineValue = arg.substr(2);
                    hasInline = true;
                }
            }
        }
        if (def == nullptr) {
            error = "unknown option " + Quote(arg);
            return false;
        }
        // Messages repeat the form the user typed, short or long.
        const std::string shown = arg[1] == '-' ? "--" + def->longName : std::string("-") + def->shortName;
        if (!def->takesValue) {
            if (hasInline) {
                error = "option " + shown + " takes no value";
                return false;
            }
            // Stored under the long name whichever form was used. The empty text records that the
            // flag was given, so Last returns a non-null pointer for it.
            parsed.values[def->longName].push_back("");
            continue;
        }
        // An empty value after '=' still counts as given, so "--port=" does not take the next
        // word.
        if (!hasInline) {
            if (i + 1 >= args.size()) {
                error = "option " + shown + " needs a value (" + def->valueName + ")";
                return false;
            }
            // The next word is taken as it is, even with a leading dash, and moving i past it
            // keeps it from being read as an argument of its own.
            inlineValue = args[++i];
        }
        parsed.values[def->longName].push_back(inlineValue);
    }
    out = parsed;
    return true;
}

std::string FormatOptionHelp(const std::vector<OptionDef>& defs) {
    std::string out;
    for (const auto& s : defs) {
        std::string left = "  ";
        // The four spaces are as wide as "-h, ", so long names line up with or without a short
        // one.
        left += s.shortName != 0 ? std::string("-") + s.shortName + ", " : "    ";
        left += "--" + s.longName;
        if (s.takesValue) left += " " + s.valueName;
        // Help texts start at column 30. A left part already that long gets two spaces instead, so
        // the texts never touch.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "  ";
        out += left + s.help + "\n";
    }
    return out;
}

// The long names here must match those that ReadDeviceOptions looks up, because ParseArgs stores
// values under them. "help" is not read there and is left to the caller.
std::vector<OptionDef> DeviceOptionDefs() {
    return {
        {"mode", 0, true, "client|server", "client: connect to the device (default); server: devices connect to us"},
        {"address", 0, true, "IPV4", "device address in client mode (default 127.0.0.1)"},
        {"port", 0, true, "PORT", "device port in client mode (required there)"},
        {"local-port", 0, true, "PORT", "port to listen on in server mode (required there)"},
        {"type", 0, true, "36|47", "device type: 36 has 2 channels, 47 has 4 (default 36)"},
        {"index", 0, true, "N", "device index, 0 to 65535 (default 0)"},
        {"channel", 0, true, "N", "CAN channel (default 0; dump also takes 0,1 or all)"},
        {"help", 'h', false, "", "show this help"},
    };
}

// Starts from the defaults, applies the options given and copies the result out only when all
// checks pass. An option that was not given keeps its default.
bool ReadDeviceOptions(const ParsedArgs& args, bool allowChannelList, DeviceOptions& options, std::string& error) {
    DeviceOptions result;
    if (const auto* mode = args.Last("mode")) {
        if (*mode == "server") result.server = true;
        else if (*mode != "client") {
            error = "--mode: " + Quote(*mode) + " is neither client nor server";
            return false;
        }
    }
    // Must be read before the channels: the type decides ChannelCount, so "--channel 3" is valid
    // with type 47 and refused with 36, wherever the two stand on the command line.
    if (const auto* type = args.Last("type")) {
        if (*type == "36") result.type = CANWIRE_DEVICE_TYPE_2CH;
        else if (*type == "47") result.type = CANWIRE_DEVICE_TYPE_4CH;
        else {
            error = "--type: " + Quote(*type) + " is not a device type (36: 2 channels, 47: 4 channels)";
            return false;
        }
    }
    if (const auto* index = args.Last("index")) {
        std::uint64_t value = 0;
        if (!ParseUnsigned(*index, 65535, "--index", value, error)) return false;
        result.index = static_cast<std::uint32_t>(value);
    }
    if (const auto* address = args.Last("address")) {
        if (!ParseIpv4(*address, "--address", error)) return false;
        result.address = *address;
    }
    if (const auto* port = args.Last("port")) {
        // Writing straight into the local result is enough, since a failure returns before it
        // reaches the caller.
        if (!ParsePort(*port, "--port", false, result.port, error)) return false;
    }
    if (const auto* port = args.Last("local-port")) {
        if (!ParsePort(*port, "--local-port", false, result.localPort, error)) return false;
    }
    if (const auto* channel = args.Last("channel")) {
        if (!ParseChannelList(*channel, result.ChannelCount(), result.channels, error)) return false;
        // "all" counts as a list too, so a command that takes a single channel refuses it on a
        // device with several.
        if (!allowChannelList && result.channels.size() != 1) {
            error = "--channel: this command takes a single channel";
            return false;
        }
    }
    // ParsePort has already refused an explicit 0, so 0 here means that the option is absent. Only
    // the port of the chosen mode is required; the other is checked when given.
    if (!result.server && result.port == 0) {
        error = "client mode needs --port (the device's port)";
        return false;
    }
    if (result.server && result.localPort == 0) {
        error = "server mode needs --local-port (the port to listen on)";
        return false;
    }
    options = result;
    return true;
}

}  // namespace canwire::cli
