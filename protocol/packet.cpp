// Building outgoing packets: header, payload, then the checksum over both with the
// checksum byte left out. Example: type 5 with no payload gives AA 05 AF 00.
// Threading: pure function, any thread.
#include "protocol/packet.h"

#include <cstring>

#include "protocol/checksum.h"

namespace canwire::internal {

std::size_t BuildPacket(std::uint8_t type, const std::uint8_t* payload, std::size_t length, std::uint8_t* out) {
    if (out == nullptr || length > PACKET_MAX_PAYLOAD || (payload == nullptr && length != 0)) return 0;
    const std::size_t total = length + PACKET_HEADER_SIZE;
    out[0] = PACKET_SYNC;
    out[1] = type;
    out[2] = 0;
    out[3] = static_cast<std::uint8_t>(length);
    if (length != 0) std::memcpy(out + PACKET_HEADER_SIZE, payload, length);
    out[2] = Checksum(out, static_cast<std::int32_t>(total), 2);
    return total;
}

}  // namespace canwire::internal
