// The benchmarks' plain codec (see bench/wire.h).
// Threading: pure functions; a PacketStream belongs to one thread.
#include "bench/wire.h"

#include <cstring>

namespace bench {

namespace {

std::uint32_t BigEndian32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void PutBigEndian32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

// XOR of every byte of the packet but the checksum byte itself (index 2).
std::uint8_t Checksum(const std::uint8_t* packet, std::size_t length) {
    // Indexes 0 and 1 are read unconditionally, so a packet needs at least 2 bytes. For the
    // header's example, AA ^ 01 ^ 14 ^ 01 ^ 23 ^ 02 ^ 11 ^ 22 gives AC.
    std::uint8_t sum = packet[0] ^ packet[1];
    for (std::size_t i = 3; i < length; ++i) sum ^= packet[i];
    return sum;
}

}  // namespace

void EncodeCanPacket(std::uint8_t* out, std::uint32_t channel, std::uint32_t id, const std::uint8_t* data,
                     std::uint8_t length, std::uint32_t timestamp) {
    out[0] = SYNC;
    out[1] = TYPE_CAN;
    // Counts the bytes after the 4-byte header; Next adds the 4 back to get 24.
    out[3] = 20;
    PutBigEndian32(out + 4, timestamp);
    PutBigEndian32(out + 8, id);
    out[12] = 0;
    out[13] = 0;
    out[14] = static_cast<std::uint8_t>(channel);
    out[15] = length;
    // Copies 8 bytes whatever `length` says, so `data` must have 8 readable bytes even for a
    // shorter frame.
    std::memcpy(out + 16, data, 8);
    // Comes last because the sum covers all the other bytes.
    out[2] = Checksum(out, CAN_PACKET_BYTES);
}

bool DecodeCanPacket(const std::uint8_t* packet, std::size_t packetLength, CanFrame& frame, std::uint32_t& channel) {
    if (packetLength < CAN_PACKET_BYTES) return false;
    const std::uint16_t flags = static_cast<std::uint16_t>((packet[12] << 8) | packet[13]);
    if ((flags & 0x80) != 0) return false;  // an error event, not a frame
    frame.timestamp = BigEndian32(packet + 4);
    frame.id = BigEndian32(packet + 8);
    // A stamp of 0 on the wire counts as no time stamp.
    frame.hasTimestamp = frame.timestamp != 0 ? 1 : 0;
    frame.sendMode = 255;
    frame.isRemote = (flags & 0x20) != 0 ? 1 : 0;
    frame.isExtended = (flags & 0x40) != 0 ? 1 : 0;
    frame.length = packet[15];
    std::memcpy(frame.data, packet + 16, 8);
    std::memset(frame.reserved, 0, sizeof frame.reserved);
    channel = packet[14];
    return true;
}

std::uint8_t* PacketStream::Space(std::size_t& room) {
    if (begin == end) {
        begin = end = 0;
    } else if (bytes.size() - end < READ_CHUNK && begin > 0) {
        // The old and new ranges may overlap, which memcpy does not allow.
        std::memmove(bytes.data(), bytes.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    room = bytes.size() - end;
    return bytes.data() + end;
}

bool PacketStream::Next(const std::uint8_t*& packet, std::size_t& length) {
    for (;;) {
        while (begin < end && bytes[begin] != SYNC) ++begin;
        // The length byte is the fourth, so a shorter header stays unread until more bytes are
        // committed.
        if (end - begin < 4) return false;
        const std::uint8_t* at = bytes.data() + begin;
        const std::uint8_t type = at[1];
        if (type == 0 || type > TYPE_LAST) {
            ++begin;
            continue;
        }
        const std::size_t total = std::size_t{at[3]} + 4;  // at most 259: always fits the buffer
        // Nothing is consumed here: the next call starts again at the same sync byte.
        if (end - begin < total) return false;
        if (Checksum(at, total) != at[2]) {
            // Skips one byte rather than `total`: a stray sync byte gives a meaningless length,
            // and a real packet may start inside that span.
            ++begin;
            continue;
        }
        packet = at;
        length = total;
        begin += total;
        return true;
    }
}

double FrameSeconds(std::uint8_t length, bool extended, double bitRate) {
    // A length code above 8 still means 8 data bytes. Extended with 8 bytes: 67 + 64 = 131 bits,
    // 262 µs at 500 kbit/s.
    const double bits = (extended ? 67.0 : 47.0) + 8.0 * (length > 8 ? 8 : length);
    return bits / bitRate;
}

}  // namespace bench
