// Numbers and addresses on the tools' command lines (see number_syntax.h).
// Threading: pure functions and plain values, any thread.
#include "tools/common/number_syntax.h"

#include <algorithm>
#include <array>

#include "canwire/canwire.h"
#include "protocol/ipv4_text.h"

namespace canwire::tools {

namespace {

// True for empty text too, because all_of over nothing is true, so ParseUnsigned and ParseDecimal
// test for emptiness themselves. Comparing with '0' and '9' keeps the answer independent of the
// locale.
bool AllDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// "HOST:PORT", the host checked by `checkHost`; `shape` names the form in the
// message when there is no colon.
bool SplitHostPort(const std::string& text, const std::string& what,
                   bool (*checkHost)(const std::string&, const std::string&, std::string&), const char* shape,
                   std::string& host, std::uint16_t& port, std::string& error) {
    // Split at the last colon. An earlier colon stays in the host part and is refused by the host
    // check: "a:b:1" gives the host "a:b", which ParseHostName rejects because ':' may not stand
    // in a label.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = what + ": " + Quote(text) + " is not " + shape;
        return false;
    }
    const std::string hostText = text.substr(0, colon);
    std::uint16_t parsedPort = 0;
    // The host is checked first, so its message wins when both halves are bad. The outputs are
    // assigned only after both checks pass, which leaves the caller's values alone on failure.
    // Port 0 is refused here.
    if (!checkHost(hostText, what, error) || !ParsePort(text.substr(colon + 1), what, false, parsedPort, error))
        return false;
    host = hostText;
    port = parsedPort;
    return true;
}

}  // namespace

bool ParseUnsigned(const std::string& text, std::uint64_t max, const std::string& what, std::uint64_t& value,
                   std::string& error) {
    if (text.empty() || !AllDigits(text)) {
        error = what + ": " + Quote(text) + " is not a number";
        return false;
    }
    std::uint64_t result = 0;
    for (char c : text) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests result * 10 + digit against max before computing it, so the sum can't overflow.
        // digit > max comes first because max - digit would otherwise wrap around. With max 255,
        // "256" reaches result 25 and digit 6: (255 - 6) / 10 is 24, so it is refused, while "255"
        // gives 25 and passes. Leading zeros are accepted: "007" is 7.
        if (digit > max || result > (max - digit) / 10) {
            error = what + ": " + Quote(text) + " is larger than " + std::to_string(max);
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool ParseDecimal(const std::string& text, const std::string& what, double& value, std::string& error) {
    const std::size_t dot = text.find('.');
    // Without a dot the position is npos, and substr then takes the whole text.
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // A second dot ends up in the fraction and fails the digit test, as in "1.2.3". One empty side
    // is allowed ("5." and ".5"), but "." alone is refused. The fraction is held to 9 digits just
    // like the whole part.
    if (text.empty() || (whole.empty() && fraction.empty()) || !AllDigits(whole) || !AllDigits(fraction) ||
        whole.size() > 9 || fraction.size() > 9) {
        error = what + ": " + Quote(text) + " is not a number";
        return false;
    }
    // The added zeros give std::stod digits on both sides of the dot: ".25" becomes "0.250" and
    // "2" becomes "02.0". With at most 9 digits a side, the checked text can't make it throw for a
    // value out of range.
    value = std::stod("0" + whole + "." + fraction + "0");
    return true;
}

// Same syntax as ParseDecimal; only the message differs, replacing the one ParseDecimal wrote.
bool ParseSeconds(const std::string& text, const std::string& what, double& seconds, std::string& error) {
    if (ParseDecimal(text, what, seconds, error)) return true;
    error = what + ": " + Quote(text) + " is not a number of seconds";
    return false;
}

bool ParsePort(const std::string& text, const std::string& what, bool allowZero, std::uint16_t& port,
               std::string& error) {
    std::uint64_t value = 0;
    const std::string range = allowZero ? "0 to 65535" : "1 to 65535";
    // One message covers text that is no number, a value above 65535 and a refused 0, overwriting
    // what ParseUnsigned wrote. The limit also makes the narrowing cast below lossless.
    if (!ParseUnsigned(text, 65535, what, value, error) || (value == 0 && !allowZero)) {
        error = what + ": " + Quote(text) + " is not a port (" + range + ")";
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseIpv4(const std::string& text, const std::string& what, std::string& error) {
    // The library's own reading, so that what a tool accepts is what the library connects to.
    std::array<std::uint8_t, 4> octets{};
    if (!internal::ParseDottedQuad(text, octets)) {
        error = what + ": " + Quote(text) + " is not a dotted IPv4 address (example: 192.168.1.10)";
        return false;
    }
    return true;
}

bool ParseHostPort(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                   std::string& error) {
    // With ParseIpv4 as the host check, names are refused here: "localhost:4001" fails, though
    // ParseDeviceAddress takes it.
    return SplitHostPort(text, what, ParseIpv4, "HOST:PORT (example: 127.0.0.1:4001)", host, port, error);
}

bool ParseHostName(const std::string& text, const std::string& what, std::string& error) {
    // Empty text takes this branch as well, since all_of is true for it.
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return ParseIpv4(text, what, error);
    // 253 characters for the name and 63 for each label are the usual DNS limits.
    bool good = text.size() <= 253;
    std::size_t start = 0;
    while (good) {
        const std::size_t dot = text.find('.', start);
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The emptiness test must come first, because front() and back() are undefined on an empty
        // string. It also refuses "a..b" and a trailing dot: after "host." start equals the text's
        // size and the last label is empty.
        good = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
               std::all_of(label.begin(), label.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
               });
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!good) {
        error = what + ": " + Quote(text) + " is neither a dotted IPv4 address nor a host name";
        return false;
    }
    return true;
}

bool ParseDeviceAddress(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                        std::string& error) {
    return SplitHostPort(text, what, ParseHostName, "ADDRESS:PORT (example: 192.168.1.10:4001)", host, port,
                         error);
}

bool ParseChannelList(const std::string& text, std::uint32_t channelCount, const std::string& what,
                      std::vector<std::uint32_t>& channels, std::string& error) {
    std::vector<std::uint32_t> result;
    // Builds 0 to channelCount - 1 in ascending order; a written list keeps the order the user
    // gave.
    if (text == "all") {
        for (std::uint32_t c = 0; c < channelCount; ++c) result.push_back(c);
        channels = result;
        return true;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::uint64_t value = 0;
        // An empty part, from "", "0,,1" or a trailing comma, is refused here as not a number. The
        // bound of 255 only limits the parse and keeps the later cast lossless; the device's real
        // range is tested next.
        if (!ParseUnsigned(part, 255, what, value, error)) return false;
        if (value >= channelCount) {
            error = what + ": channel " + part + " does not exist on a device with " + std::to_string(channelCount) +
                    " channels (0 to " + std::to_string(channelCount - 1) + ")";
            return false;
        }
        // Compares values, not spellings, so "1,01" counts as a duplicate.
        if (std::find(result.begin(), result.end(), value) != result.end()) {
            error = what + ": channel " + part + " is given twice";
            return false;
        }
        result.push_back(static_cast<std::uint32_t>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Reached only when every part was good, so a bad list leaves the caller's channels as they
    // were.
    channels = result;
    return true;
}

bool ParseDeviceType(const std::string& text, const std::string& what, std::uint32_t& type, std::string& error) {
    // The text must match exactly: "036" is refused although it has the same numeric value.
    if (text == "36") {
        type = CANWIRE_DEVICE_TYPE_2CH;
    } else if (text == "47") {
        type = CANWIRE_DEVICE_TYPE_4CH;
    } else {
        error = what + ": " + Quote(text) + " is not a device type (36: 2 channels, 47: 4 channels)";
        return false;
    }
    return true;
}

std::uint32_t ChannelCountOfType(std::uint32_t type) { return type == CANWIRE_DEVICE_TYPE_2CH ? 2u : 4u; }

}  // namespace canwire::tools
