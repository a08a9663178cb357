// Bus error events carried in PT_CAN packets with the error flag (bit 7 of the
// flags word) set. Packet byte 15 is the length, 16 the kind (E1..E6), 17 the detail
// of kind E1, 19 and 20 the two bytes copied into errorData[1..2] when the length
// is 5 or more. Example: kind E1, detail 02 on channel 1 gives errorCode 04 with
// errorData[0] = C1.
// Threading: pure functions, any thread.
#include "protocol/error_codec.h"

#include <cstring>

#include "protocol/big_endian.h"
#include "protocol/can_codec.h"
#include "protocol/can_packet_layout.h"
#include "protocol/checksum.h"
#include "protocol/packet.h"

namespace canwire::internal {

namespace {

using namespace can_layout;

constexpr std::size_t OFFSET_KIND = 16;
constexpr std::size_t OFFSET_DETAIL = 17;
constexpr std::size_t OFFSET_BYTE3 = 19;
constexpr std::size_t OFFSET_BYTE4 = 20;

constexpr std::uint8_t MIN_EVENT_LENGTH = 3;    // below: no event
constexpr std::uint8_t MIN_EXTRA_LENGTH = 5;    // from here on data bytes 3 and 4 count

struct Mapping {
    std::uint32_t errorCode;  // 0: no event
    std::uint8_t data0;
};

Mapping MapKind(std::uint8_t kind, std::uint8_t detail, std::uint32_t channel) {
    switch (kind) {
        case 0xE1:
            // The detail is matched as a whole byte: several bits set, or none, is no event.
            switch (detail) {
                case 0x01: return {0x04, 0x00};
                case 0x02: return {0x04, static_cast<std::uint8_t>(0xC0 | (channel & 0x1F))};
                case 0x04: return {0x04, 0xC8};
                case 0x08: return {0x04, 0x40};
                case 0x10: return {0x04, 0x80};
                case 0x20: return {0x04, 0xDC};
                case 0x40: return {0x01, 0x00};
                case 0x80: return {0x01, 0x00};
                default: return {0, 0x00};
            }
        case 0xE2: return {0x02, 0x00};
        case 0xE3: return {0x04, 0xD6};
        case 0xE4: return {0x20, 0x00};
        case 0xE5: return {0x04, 0xDC};
        default: return {0, 0x00};  // E6 and anything unknown
    }
}

}  // namespace

void DecodeErrorPacket(const std::uint8_t* packet, ErrInfo& info, std::uint32_t& channel) {
    std::memset(&info, 0, sizeof info);
    channel = packet[OFFSET_CHANNEL];
    if (!IsErrorPacket(packet)) return;
    const std::uint8_t length = packet[OFFSET_LENGTH];
    if (length < MIN_EVENT_LENGTH) return;
    const Mapping mapping = MapKind(packet[OFFSET_KIND], packet[OFFSET_DETAIL], channel);
    info.errorCode = mapping.errorCode;
    info.errorData[0] = mapping.data0;
    if (length >= MIN_EXTRA_LENGTH) {
        info.errorData[1] = packet[OFFSET_BYTE3];
        info.errorData[2] = packet[OFFSET_BYTE4];
    }
}

void EncodeErrorPacket(std::uint32_t channel, std::uint8_t kind, std::uint8_t detail, std::uint8_t byte3,
                       std::uint8_t byte4, std::uint8_t length, std::uint8_t* out) {
    std::memset(out, 0, CAN_PACKET_SIZE);
    out[0] = PACKET_SYNC;
    out[1] = PT_CAN;
    out[3] = static_cast<std::uint8_t>(CAN_PAYLOAD_SIZE);
    StoreBe16(out + OFFSET_FLAGS, FLAG_ERROR);
    out[OFFSET_CHANNEL] = static_cast<std::uint8_t>(channel);
    out[OFFSET_LENGTH] = length;
    out[OFFSET_KIND] = kind;
    out[OFFSET_DETAIL] = detail;
    out[OFFSET_BYTE3] = byte3;
    out[OFFSET_BYTE4] = byte4;
    out[2] = Checksum(out, static_cast<std::int32_t>(CAN_PACKET_SIZE), 2);
}

}  // namespace canwire::internal
