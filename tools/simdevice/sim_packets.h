// Builders for the packets a simulated device sends, each returned as its wire
// bytes. Example: MarkerPacket() is AA 05 AF 00; a CAN frame on channel 0 with id
// 0x123, length 2, data 11 22 and time stamp 0 is
//   AA 01 AC 14 00 00 00 00 00 00 01 23 00 00 00 02 11 22 00 00 00 00 00 00.
// Threading: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::sim {

using Bytes = std::vector<std::uint8_t>;

// Any packet: header with the checksum filled in, then the payload (at most 255
// bytes; a longer payload is cut to 255 so that the envelope stays valid).
Bytes MakePacket(std::uint8_t type, const Bytes& payload);

// A PT_CAN packet carrying `frame` for `channel` (any byte value, also one the
// receiving device does not have), with the given time stamp. sendMode, isRemote
// and isExtended travel in the flags word as the library's own encoder puts them.
Bytes CanPacket(std::uint8_t channel, const CanFrame& frame, std::uint32_t timestamp);

// A bus error event: PT_CAN with the error bit, data byte 0 the kind (E1..E6),
// byte 1 the detail, bytes 3 and 4 as given, and the length byte as given.
struct ErrorEvent {
    std::uint8_t channel = 0;
    std::uint8_t kind = 0xE1;
    std::uint8_t detail = 0x01;
    std::uint8_t byte3 = 0;
    std::uint8_t byte4 = 0;
    std::uint8_t length = 8;
};
Bytes ErrorPacket(const ErrorEvent& event);

// PT_REPORT with the 24-byte big-endian payload of `report`.
Bytes ReportPacket(const DeviceReport& report);
// PT_SERIAL_BYTES with the given raw bytes as payload.
Bytes SerialBytesPacket(const Bytes& serial);
// PT_SERIAL_TEXT with the bytes of `text` as payload (NUL bytes included).
Bytes SerialTextPacket(const std::string& text);
// PT_MARKER with an empty payload: AA 05 AF 00.
Bytes MarkerPacket();
// The 4-byte header of a `type` packet with a `length`-byte payload whose checksum
// is right for the first `length` bytes of `following`: a header left behind by a
// connection that ended after it turns those bytes of the next connection into a
// valid (phantom) packet, if a receiver kept the old bytes. Example: type 1,
// length 20 and `following` 20 zero bytes give AA 01 BF 14 (AA ^ 01 ^ 14 = BF).
// `following` must hold at least `length` bytes.
Bytes HeaderJoining(std::uint8_t type, std::uint8_t length, const Bytes& following);

// `count` pseudo-random bytes from `seed`, none of them 0xAA, so that the noise
// can never begin a packet and a receiver must drop every one of them.
Bytes NoiseBytes(std::size_t count, std::uint32_t seed);

// A frame record with the given id and data bytes (length = number of bytes, at
// most 8 used).
CanFrame MakeFrame(std::uint32_t id, const Bytes& data, bool extended = false, bool remote = false);

}  // namespace canwire::sim
