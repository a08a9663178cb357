// The PT_CAN codec. Packet offsets: 4..7 time stamp, 8..11 id, 12..13 flags,
// 14 channel, 15 length, 16..23 data; multi-byte fields big-endian. Example, the
// channel 1 remote extended frame id 0x456, sendMode 1, time stamp 10:
//   AA 01 87 14 00 00 00 0A 00 00 04 56 00 61 01 00 00 00 00 00 00 00 00 00
// Threading: pure functions, any thread.
#include "protocol/can_codec.h"

#include <cstring>

#include "protocol/big_endian.h"
#include "protocol/can_packet_layout.h"
#include "protocol/checksum.h"
#include "protocol/packet.h"

namespace canwire::internal {

namespace {

using namespace can_layout;

// Does not survive a round trip: EncodeCanPacketAt keeps only the low four bits, so re-encoding a
// decoded frame sends 255 & 0x0F = 15.
constexpr std::uint8_t RECEIVED_SEND_MODE = 255;

}  // namespace

void EncodeCanPacketAt(std::uint32_t channel, const CanFrame& frame, std::uint32_t timestamp, std::uint8_t* out) {
    std::memset(out, 0, CAN_PACKET_SIZE);
    StoreBe32(out + OFFSET_ID, frame.id);
    StoreBe32(out + OFFSET_TIMESTAMP, timestamp);
    // Masking each field keeps stray input bits out of its neighbours: sendMode 0x13 goes out as
    // 3. Bit 7 is never set here, so IsErrorPacket is false for the result. Example: sendMode 1,
    // remote, extended gives 01 | 20 | 40 = 61.
    const auto flags = static_cast<std::uint16_t>((frame.sendMode & FLAG_SEND_MODE_MASK) |
                                                  ((frame.isRemote & 1u) << FLAG_REMOTE_SHIFT) |
                                                  ((frame.isExtended & 1u) << FLAG_EXTENDED_SHIFT));
    StoreBe16(out + OFFSET_FLAGS, flags);
    out[OFFSET_LENGTH] = frame.length;
    // The whole array is sent whatever the length says.
    std::memcpy(out + OFFSET_DATA, frame.data, sizeof frame.data);
    out[OFFSET_CHANNEL] = static_cast<std::uint8_t>(channel);
    out[0] = PACKET_SYNC;
    out[1] = PT_CAN;
    out[3] = static_cast<std::uint8_t>(CAN_PAYLOAD_SIZE);
    // Must come last, since the XOR covers every other byte of the packet.
    out[2] = Checksum(out, static_cast<std::int32_t>(CAN_PACKET_SIZE), 2);
}

// Checks neither envelope nor error flag: pass a complete PT_CAN packet, and ask IsErrorPacket
// first, or an event's kind and detail come out as frame data.
void DecodeCanPacket(const std::uint8_t* packet, CanFrame& frame, std::uint32_t& channel) {
    std::memset(&frame, 0, sizeof frame);
    frame.id = LoadBe32(packet + OFFSET_ID);
    frame.timestamp = LoadBe32(packet + OFFSET_TIMESTAMP);
    // Zero doubles as "no time stamp".
    frame.hasTimestamp = frame.timestamp != 0 ? 1 : 0;
    frame.sendMode = RECEIVED_SEND_MODE;  // whatever bits 0..3 of the flags hold
    const std::uint16_t flags = LoadBe16(packet + OFFSET_FLAGS);
    frame.isRemote = static_cast<std::uint8_t>((flags >> FLAG_REMOTE_SHIFT) & 1u);
    frame.isExtended = static_cast<std::uint8_t>((flags >> FLAG_EXTENDED_SHIFT) & 1u);
    frame.length = packet[OFFSET_LENGTH];
    std::memcpy(frame.data, packet + OFFSET_DATA, sizeof frame.data);
    channel = packet[OFFSET_CHANNEL];
}

// The flag sits in packet byte 13, the low half of the big-endian word. DecodeErrorPacket reports
// no event when this is false.
bool IsErrorPacket(const std::uint8_t* packet) {
    return (LoadBe16(packet + OFFSET_FLAGS) & FLAG_ERROR) != 0;
}

}  // namespace canwire::internal
