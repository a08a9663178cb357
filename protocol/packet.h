// The packet envelope: a 4-byte header (sync 0xAA, type, checksum, payload length
// L) and L payload bytes, 4 to 259 bytes in all. A received packet is held as its
// wire bytes, header included. Example: the marker AA 05 AF 00 has no payload.
// Threading: pure data, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace canwire::internal {

constexpr std::uint8_t PACKET_SYNC = 0xAA;
constexpr std::size_t PACKET_HEADER_SIZE = 4;
constexpr std::size_t PACKET_MAX_PAYLOAD = 255;
constexpr std::size_t PACKET_MAX_SIZE = PACKET_HEADER_SIZE + PACKET_MAX_PAYLOAD;  // 259

enum PacketType : std::uint8_t {
    PT_CAN = 1,           // both ways: 20-byte CAN frame or error event
    PT_REPORT = 2,        // device to library: 24-byte DeviceReport
    PT_HEARTBEAT = 3,     // library to device: one 0x00 byte
    PT_SERIAL_BYTES = 4,  // device to library: raw serial bytes, first 20 used
    PT_MARKER = 5,        // device to library: payload not read
    PT_SERIAL_TEXT = 6,   // device to library: serial text, first 32 bytes used
};

// True for the valid types 1..6: (type - 1) modulo 256 is at most 5.
constexpr bool IsValidPacketType(std::uint8_t type) {
    return static_cast<std::uint8_t>(type - 1) <= 5;
}

// A packet in wire form where it already stands in memory (a stream's storage):
// L + 4 bytes from `data` on, header included. Whoever hands one out says how long
// the bytes stay valid.
struct PacketView {
    const std::uint8_t* data = nullptr;
    std::uint16_t size = 0;  // L + 4

    std::uint8_t Type() const { return data[1]; }
    std::uint8_t PayloadLength() const { return data[3]; }
    const std::uint8_t* Payload() const { return data + PACKET_HEADER_SIZE; }
    const std::uint8_t* Data() const { return data; }
};

// One packet in wire form, held inline so that a copy kept past its stream's next
// read allocates nothing per packet.
struct Packet {
    std::array<std::uint8_t, PACKET_MAX_SIZE> bytes{};
    std::uint16_t size = 0;  // L + 4

    std::uint8_t Type() const { return bytes[1]; }
    std::uint8_t PayloadLength() const { return bytes[3]; }
    const std::uint8_t* Payload() const { return bytes.data() + PACKET_HEADER_SIZE; }
    const std::uint8_t* Data() const { return bytes.data(); }
};

// Builds a packet of `type` around `payload` (checksum filled in) into `out`, which
// holds at least length + 4 bytes. Returns the packet's size, or 0 when length is
// above 255 (nothing written).
std::size_t BuildPacket(std::uint8_t type, const std::uint8_t* payload, std::size_t length, std::uint8_t* out);

}  // namespace canwire::internal
