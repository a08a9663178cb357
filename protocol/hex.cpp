// Upper-case hex rendering of serial bytes: 01 AB gives "01AB".
// Threading: pure function, any thread.
#include "protocol/hex.h"

namespace canwire::internal {

std::string BytesToHex(const std::uint8_t* bytes, std::int32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    if (bytes == nullptr || count <= 0) return text;
    text.resize(static_cast<std::size_t>(count) * 2);
    for (std::int32_t i = 0; i < count; ++i) {
        text[2 * static_cast<std::size_t>(i)] = kDigits[bytes[i] >> 4];
        text[2 * static_cast<std::size_t>(i) + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace canwire::internal
