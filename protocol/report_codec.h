// PT_REPORT payloads: 24 bytes, three 32-bit and six 16-bit big-endian fields that
// become a DeviceReport in host order. Example: payload 00 00 00 01 ... gives dword0 1.
// Threading: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canwire/canwire.h"

namespace canwire::internal {

constexpr std::size_t REPORT_PAYLOAD_SIZE = 24;

// Decodes the payload of a PT_REPORT packet; false (nothing written) when
// payloadLength is below 24, so that a short packet is never read past its end.
bool DecodeReport(const std::uint8_t* payload, std::size_t payloadLength, DeviceReport& report);
// Writes the 24-byte payload for `report` (simulated device, tests).
void EncodeReport(const DeviceReport& report, std::uint8_t* payload);

}  // namespace canwire::internal
