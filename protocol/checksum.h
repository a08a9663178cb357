// XOR over a packet with its checksum byte left out. Example: the heartbeat
// AA 03 ?? 01 00 with skip index 2 gives AA ^ 03 ^ 01 ^ 00 = A8.
// XOR works bit by bit, so eight bytes are taken at once: the XOR of the 64-bit
// words, folded in halves down to one byte, equals the XOR of their bytes in any
// byte order. The skipped byte is then XOR-ed in a second time, which takes it out.
// Defined here, so that every packet encoded or checked (24 bytes: three words)
// costs a few instructions in line rather than a call.
// Threading: pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace canwire::internal {

// XOR of bytes[0 .. count-1] except bytes[skip]. count <= 0 gives 0; a skip index
// outside the range gives the plain XOR of all bytes.
inline std::uint8_t Checksum(const std::uint8_t* bytes, std::int32_t count, std::int32_t skip) {
    if (bytes == nullptr || count <= 0) return 0;
    const auto n = static_cast<std::size_t>(count);
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);  // any alignment
        wide ^= word;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto sum = static_cast<std::uint8_t>(wide);
    for (; i < n; ++i) sum = static_cast<std::uint8_t>(sum ^ bytes[i]);
    if (skip >= 0 && skip < count) sum = static_cast<std::uint8_t>(sum ^ bytes[skip]);
    return sum;
}

}  // namespace canwire::internal
