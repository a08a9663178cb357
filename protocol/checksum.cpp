// XOR checksum of the packet envelope. Example: the heartbeat AA 03 ?? 01 00 with
// skip index 2 gives AA ^ 03 ^ 01 ^ 00 = A8.
// Threading: pure function, any thread.
#include "protocol/checksum.h"

namespace canwire {

std::uint8_t Checksum(const std::uint8_t* bytes, std::int32_t count, std::int32_t skip) {
    std::uint8_t sum = 0;
    if (bytes == nullptr || count <= 0) return sum;
    for (std::int32_t i = 0; i < count; ++i) {
        if (i != skip) sum = static_cast<std::uint8_t>(sum ^ bytes[i]);
    }
    return sum;
}

}  // namespace canwire
