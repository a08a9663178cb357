// The 24-byte PT_CAN packet and the CanFrame record it carries. Example, channel 0,
// id 0x123, length 2, data 11 22, time stamp 0:
//   AA 01 AC 14 | 00 00 00 00 | 00 00 01 23 | 00 00 | 00 | 02 | 11 22 00 00 00 00 00 00
//   header        timestamp     id            flags   ch   len  data
// flags: bits 0..3 sendMode, bit 5 remote, bit 6 extended, bit 7 error packet.
// Threading: pure functions, any thread; the process-wide transmit epoch is taken
// once, safely against concurrent first encodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/canwire.h"

namespace canwire {

constexpr std::size_t CAN_PACKET_SIZE = 24;
constexpr std::size_t CAN_PAYLOAD_SIZE = 20;

// Encodes `frame` for `channel` (low 8 bits sent) into out[0..23], stamped with the
// 100 µs units elapsed since the process's first encode (low 32 bits).
void EncodeCanPacket(std::uint32_t channel, const CanFrame& frame, std::uint8_t* out);
// Same, with the time stamp given (for tools and tests that need fixed bytes).
void EncodeCanPacketAt(std::uint32_t channel, const CanFrame& frame, std::uint32_t timestamp, std::uint8_t* out);

// Decodes a received PT_CAN packet (24 bytes read). sendMode is always 255.
void DecodeCanPacket(const std::uint8_t* packet, CanFrame& frame, std::uint32_t& channel);

// True when bit 7 of the flags word marks an error packet.
bool IsErrorPacket(const std::uint8_t* packet);

}  // namespace canwire
