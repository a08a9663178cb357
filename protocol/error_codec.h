// Bus error events: a PT_CAN packet with the error bit set whose data bytes carry
// the error kind (0xE1..0xE6) and detail. Example, kind E1 detail 04, length 8,
// data bytes 3 and 4 = 7F 80: the record is 04 00 00 00 C8 7F 80 00.
// Threading: pure function, any thread.
#pragma once

#include <cstdint>

#include "canwire/canwire.h"

namespace canwire::internal {

// Decodes an error packet (24 bytes read). errorCode 0 means no event.
void DecodeErrorPacket(const std::uint8_t* packet, ErrInfo& info, std::uint32_t& channel);

// Encodes an error event for the simulated device and tests: kind, detail and data
// bytes 3 and 4 of the event, with the given length byte.
void EncodeErrorPacket(std::uint32_t channel, std::uint8_t kind, std::uint8_t detail, std::uint8_t byte3,
                       std::uint8_t byte4, std::uint8_t length, std::uint8_t* out);

}  // namespace canwire::internal
