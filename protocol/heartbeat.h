// The heartbeat the library sends every 5 seconds while connected: always the five
// bytes AA 03 A8 01 00.
// Threading: pure data, any thread.
#pragma once
#include <array>
#include <cstdint>

namespace canwire::internal {

constexpr std::size_t HEARTBEAT_SIZE = 5;
// Builds the heartbeat with BuildPacket (checksum computed, not hard-coded).
std::array<std::uint8_t, HEARTBEAT_SIZE> BuildHeartbeat();

}  // namespace canwire::internal
