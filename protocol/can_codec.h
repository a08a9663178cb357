// The 24-byte PT_CAN packet and the CanFrame record it carries. Example, channel 0,
// id 0x123, length 2, data 11 22, time stamp 0:
//   AA 01 AC 14 | 00 00 00 00 | 00 00 01 23 | 00 00 | 00 | 02 | 11 22 00 00 00 00 00 00
//   header        timestamp     id            flags   ch   len  data
// flags: bits 0..3 sendMode, bit 5 remote, bit 6 extended, bit 7 error packet.
// Threading: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "canwire/canwire.h"

namespace canwire::internal {

constexpr std::size_t CAN_PACKET_SIZE = 24;
constexpr std::size_t CAN_PAYLOAD_SIZE = 20;

// Encodes `frame` for `channel` (low 8 bits sent) into out[0..23] with the given
// time stamp (100 µs units; the library's transmit path passes its own clock).
void EncodeCanPacketAt(std::uint32_t channel, const CanFrame& frame, std::uint32_t timestamp, std::uint8_t* out);

// Decodes a received PT_CAN packet (24 bytes read). sendMode is always 255.
void DecodeCanPacket(const std::uint8_t* packet, CanFrame& frame, std::uint32_t& channel);

// True when bit 7 of the flags word marks an error packet.
bool IsErrorPacket(const std::uint8_t* packet);

}  // namespace canwire::internal
