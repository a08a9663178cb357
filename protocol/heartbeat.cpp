// The heartbeat packet: type 3 with the single payload byte 00, AA 03 A8 01 00.
// Threading: pure function, any thread.
#include "protocol/heartbeat.h"

#include "protocol/packet.h"

namespace canwire::internal {

std::array<std::uint8_t, HEARTBEAT_SIZE> BuildHeartbeat() {
    std::array<std::uint8_t, HEARTBEAT_SIZE> bytes{};
    const std::uint8_t payload = 0x00;
    BuildPacket(PT_HEARTBEAT, &payload, 1, bytes.data());
    return bytes;
}

}  // namespace canwire::internal
