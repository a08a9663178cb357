// The dotted IPv4 reading (see ipv4_text.h). Threading: pure function, any thread.
#include "protocol/ipv4_text.h"

namespace canwire::internal {

bool ParseDottedQuad(const std::string& text, std::array<std::uint8_t, 4>& octets) {
    std::array<std::uint8_t, 4> parts{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < parts.size(); ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t begin = at;
        unsigned value = 0;
        while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
        parts[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return false;  // a fourth digit, a fifth part, trailing text
    octets = parts;
    return true;
}

}  // namespace canwire::internal
