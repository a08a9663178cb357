// The benchmarks' own plain codec of the wire protocol: the simulated devices speak
// it, and the raw baselines parse with it. Written apart from the library's codec on
// purpose: it is what a plain C receiver would do, and it must not move when the
// library's inside does.
//
// A CAN packet is 24 bytes: AA 01 <xor> 14, then time stamp (4, big-endian),
// identifier (4), flags (2: bits 0-3 send mode, 5 remote, 6 extended, 7 error),
// channel (1), length code (1), data (8). Channel 0, identifier 0x123, data 11 22:
//   AA 01 AC 14  00 00 00 00  00 00 01 23  00 00  00  02  11 22 00 00 00 00 00 00
// Threading: pure functions; a PacketStream belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "canwire/canwire.h"

namespace bench {

constexpr std::size_t CAN_PACKET_BYTES = 24;
constexpr std::uint8_t SYNC = 0xAA;
constexpr std::uint8_t TYPE_CAN = 1;
constexpr std::uint8_t TYPE_HEARTBEAT = 3;
constexpr std::uint8_t TYPE_LAST = 6;
// What the library reads from a socket at once; the baselines read the same.
constexpr std::size_t READ_CHUNK = 1024;

// Writes one CAN packet for a data frame (standard identifier, no flags) at `out`.
void EncodeCanPacket(std::uint8_t* out, std::uint32_t channel, std::uint32_t id, const std::uint8_t* data,
                     std::uint8_t length, std::uint32_t timestamp);
// Decodes a whole, valid CAN packet into a host record; false for an error event
// or a payload shorter than a frame.
bool DecodeCanPacket(const std::uint8_t* packet, std::size_t packetLength, CanFrame& frame, std::uint32_t& channel);
// The data bytes of the CAN packet at `packet` (8 of them).
inline const std::uint8_t* PacketData(const std::uint8_t* packet) { return packet + 16; }

// Reassembles the packets of one byte stream: bytes land in the free space, whole
// valid packets come out of Next. A byte that cannot start a packet is dropped, as
// is a packet whose checksum is wrong (the receiver then looks one byte further).
class PacketStream {
public:
    explicit PacketStream(std::size_t capacity = 64 * 1024) : bytes(capacity) {}
    // Where the next read may land, and how much room there is (after moving the
    // unread bytes to the front when the tail is short).
    std::uint8_t* Space(std::size_t& room);
    void Commit(std::size_t n) { end += n; }
    // The next whole valid packet: its bytes stay valid until the next Space call.
    bool Next(const std::uint8_t*& packet, std::size_t& length);

private:
    std::vector<std::uint8_t> bytes;
    std::size_t begin = 0;  // first unread byte
    std::size_t end = 0;    // one past the last byte read
};

// The bus time of a classical CAN data frame at `bitRate`, without stuff bits:
// 47 bits of frame and 3 of interframe space around a standard identifier (67
// with an extended one), plus 8 per data byte. 8 bytes at 500 kbit/s: 111 bits, 222 µs.
double FrameSeconds(std::uint8_t length, bool extended, double bitRate);

}  // namespace bench
