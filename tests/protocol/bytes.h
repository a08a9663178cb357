// Test helpers: byte sequences written as hex text ("AA 05 AF 00") and packets
// built from them.
// Threading: test thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace canwire::internal::testing {

using Bytes = std::vector<std::uint8_t>;

// "AA 05 AF 00" -> {0xAA, 0x05, 0xAF, 0x00}; spaces between bytes are optional.
inline Bytes H(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

inline std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// A packet of `type` around `payload`, checksum computed.
inline Bytes MakePacket(std::uint8_t type, const Bytes& payload) {
    Bytes out(payload.size() + PACKET_HEADER_SIZE);
    BuildPacket(type, payload.data(), payload.size(), out.data());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace canwire::internal::testing
