// Error packets: the full kind/detail mapping, the length rules and the host bytes.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "protocol/can_codec.h"
#include "protocol/checksum.h"
#include "protocol/error_codec.h"

namespace canwire::internal::testing {
namespace {

// Checks how error packets become host error records. Packets come from the error encoder, some
// are then altered, and the decoder turns them into a code, three data bytes and a channel. The
// record is filled with 0x5A and the channel set to 99 before each decode, so a field the decoder
// leaves alone cannot pass for a zero. The last test compares the encoder's own bytes, since the
// decode tests alone would miss a mistake shared by both sides.
ErrInfo Decode(const Bytes& packet, std::uint32_t* channelOut = nullptr) {
    ErrInfo info;
    std::memset(&info, 0x5A, sizeof info);
    std::uint32_t channel = 99;
    DecodeErrorPacket(packet.data(), info, channel);
    if (channelOut) *channelOut = channel;
    return info;
}

// The defaults 0x33 and 0x44 differ from each other, so swapped or missing detail bytes are
// noticed.
Bytes ErrorPacket(std::uint32_t channel, std::uint8_t kind, std::uint8_t detail, std::uint8_t length,
                  std::uint8_t byte3 = 0x33, std::uint8_t byte4 = 0x44) {
    Bytes out(CAN_PACKET_SIZE);
    EncodeErrorPacket(channel, kind, detail, byte3, byte4, length, out.data());
    return out;
}

TEST(ErrorDecode, MapsEveryKindAndDetail) {
    struct Case {
        std::uint8_t kind, detail;
        std::uint32_t channel;
        std::uint32_t errorCode;
        std::uint8_t data0;
    };
    // For kind 0xE1 the detail is matched as a whole value, not bit by bit: 0x01 and 0x02 each
    // map, but 0x03 gives code 0. Detail 0x02 also carries the channel: 0x25 & 0x1F = 5, so the
    // data byte is 0xC0 + 5 = 0xC5. Kinds 0xE2, 0xE3 and 0xE5 give the same result for both
    // details tried.
    const Case cases[] = {
        {0xE1, 0x01, 0, 0x04, 0x00}, {0xE1, 0x02, 0, 0x04, 0xC0}, {0xE1, 0x02, 1, 0x04, 0xC1},
        {0xE1, 0x02, 3, 0x04, 0xC3}, {0xE1, 0x02, 0x25, 0x04, 0xC5},  // channel AND 0x1F
        {0xE1, 0x04, 0, 0x04, 0xC8}, {0xE1, 0x08, 0, 0x04, 0x40}, {0xE1, 0x10, 0, 0x04, 0x80},
        {0xE1, 0x20, 0, 0x04, 0xDC}, {0xE1, 0x40, 0, 0x01, 0x00}, {0xE1, 0x80, 0, 0x01, 0x00},
        {0xE1, 0x00, 0, 0x00, 0x00}, {0xE1, 0x03, 0, 0x00, 0x00}, {0xE1, 0x41, 0, 0x00, 0x00},
        {0xE1, 0xFF, 0, 0x00, 0x00},
        {0xE2, 0x00, 0, 0x02, 0x00}, {0xE2, 0x02, 2, 0x02, 0x00},
        {0xE3, 0x00, 0, 0x04, 0xD6}, {0xE3, 0x40, 0, 0x04, 0xD6},
        {0xE4, 0x01, 0, 0x20, 0x00}, {0xE5, 0x00, 0, 0x04, 0xDC}, {0xE5, 0x80, 0, 0x04, 0xDC},
        {0xE6, 0x01, 0, 0x00, 0x00}, {0xE7, 0x01, 0, 0x00, 0x00}, {0xE0, 0x01, 0, 0x00, 0x00},
        {0x00, 0x00, 0, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        std::uint32_t channel = 0;
        const ErrInfo info = Decode(ErrorPacket(c.channel, c.kind, c.detail, 8), &channel);
        // The casts to int make the bytes print as numbers; streamed as they are, they would come
        // out as characters.
        SCOPED_TRACE(::testing::Message() << std::hex << "kind " << int(c.kind) << " detail " << int(c.detail)
                                          << " channel " << c.channel);
        EXPECT_EQ(info.errorCode, c.errorCode);
        EXPECT_EQ(info.errorData[0], c.data0);
        if (c.errorCode != 0) {
            EXPECT_EQ(info.errorData[1], 0x33);
            EXPECT_EQ(info.errorData[2], 0x44);
        }
        EXPECT_EQ(info.spare, 0);
        // The returned channel is the full value, 0x25 in the masked case; only the data byte is
        // cut to five bits.
        EXPECT_EQ(channel, c.channel);
    }
}

TEST(ErrorDecode, LengthDecidesWhatIsRead) {
    struct Case {
        std::uint8_t length;
        std::uint32_t errorCode;
        std::uint8_t data1, data2;
    };
    // The length acts as two thresholds: from 3 the kind and detail are used, and from 5 the two
    // further bytes as well. A length of 255 acts like 5, so larger values are not refused.
    const Case cases[] = {
        {0, 0, 0, 0}, {2, 0, 0, 0},               // below 3: no event
        {3, 0x02, 0, 0}, {4, 0x02, 0, 0},         // data bytes 3 and 4 not taken yet
        {5, 0x02, 0x7F, 0x80}, {255, 0x02, 0x7F, 0x80},
    };
    for (const Case& c : cases) {
        const ErrInfo info = Decode(ErrorPacket(0, 0xE2, 0, c.length, 0x7F, 0x80));
        EXPECT_EQ(info.errorCode, c.errorCode) << int(c.length);
        EXPECT_EQ(info.errorData[1], c.data1) << int(c.length);
        EXPECT_EQ(info.errorData[2], c.data2) << int(c.length);
    }
}

TEST(ErrorDecode, HostRecordBytesOfTheWorkedExample) {
    const ErrInfo info = Decode(ErrorPacket(0, 0xE1, 0x04, 8, 0x7F, 0x80));
    // Copying the raw record pins its memory layout. Code 4 appears as 04 00 00 00, which holds on
    // a little-endian host, followed by the three data bytes and the spare.
    std::uint8_t bytes[sizeof(ErrInfo)];
    std::memcpy(bytes, &info, sizeof bytes);
    EXPECT_EQ(Hex(bytes, sizeof bytes), "04 00 00 00 C8 7F 80 00");
}

TEST(ErrorDecode, ClearErrorBitGivesAnEmptyRecordButTheChannel) {
    Bytes packet = ErrorPacket(2, 0xE2, 0, 8);
    // Byte 13 holds the low flags, so this clears the error bit while the kind and length stay
    // valid. The empty result therefore comes from the bit alone.
    packet[13] = 0x00;
    std::uint32_t channel = 0;
    const ErrInfo info = Decode(packet, &channel);
    EXPECT_EQ(info.errorCode, 0u);
    EXPECT_EQ(Hex(info.errorData, 3), "00 00 00");
    EXPECT_EQ(channel, 2u);
}

TEST(ErrorEncode, BuildsAValidErrorPacket) {
    const Bytes packet = ErrorPacket(1, 0xE1, 0x02, 8, 0x7F, 0x80);
    // The expected text borrows the packet's own checksum byte, so this line proves only the other
    // three; the next one checks the checksum.
    EXPECT_EQ(Hex(packet.data(), 4), "AA 01 " + Hex(&packet[2], 1) + " 14");
    EXPECT_EQ(packet[2], Checksum(packet.data(), 24, 2));
    EXPECT_TRUE(IsErrorPacket(packet.data()));
    // From byte 14 on: channel, length, kind, detail, a zero, then the two further detail bytes.
    EXPECT_EQ(Hex(packet.data() + 14, 7), "01 08 E1 02 00 7F 80");
}

}  // namespace
}  // namespace canwire::internal::testing
