// The PT_CAN codec: the encoder's bytes, the decoder's rules and the error bit.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "protocol/big_endian.h"
#include "protocol/can_codec.h"
#include "protocol/checksum.h"

namespace canwire::internal::testing {
namespace {

// Length is stored as given, independent of how many data bytes are passed, so a test can claim
// length 15 or send eight bytes under length 2. Data bytes not supplied stay zero from the memset.
CanFrame Frame(std::uint32_t id, std::uint8_t sendMode, std::uint8_t remote, std::uint8_t extended, std::uint8_t length,
               const Bytes& data) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.sendMode = sendMode;
    frame.isRemote = remote;
    frame.isExtended = extended;
    frame.length = length;
    // The empty check keeps a possibly null data() pointer away from memcpy, and the cap of 8
    // keeps longer input inside the frame's data array.
    if (!data.empty()) std::memcpy(frame.data, data.data(), std::min<std::size_t>(data.size(), 8));
    return frame;
}

Bytes Encode(std::uint32_t channel, const CanFrame& frame, std::uint32_t timestamp) {
    // The 0xEE fill makes a byte the encoder fails to write show up in the comparisons; a zero
    // fill would hide it.
    Bytes out(CAN_PACKET_SIZE, 0xEE);
    EncodeCanPacketAt(channel, frame, timestamp, out.data());
    return out;
}

TEST(CanEncode, WorkedExamplesByteForByte) {
    // The checksum is the XOR of every byte but itself: AA^01^14^01^23^02^11^22 = AC. The 14 is
    // 20, the number of bytes after the first four.
    EXPECT_EQ(Hex(Encode(0, Frame(0x123, 0, 0, 0, 2, H("11 22")), 0)),
              "AA 01 AC 14 00 00 00 00 00 00 01 23 00 00 00 02 11 22 00 00 00 00 00 00");
    // Flags 61 combine sendMode 1, the remote bit 0x20 and the extended bit 0x40. Timestamp 10
    // travels big-endian as 00 00 00 0A.
    EXPECT_EQ(Hex(Encode(1, Frame(0x456, 1, 1, 1, 0, {}), 10)),
              "AA 01 87 14 00 00 00 0A 00 00 04 56 00 61 01 00 00 00 00 00 00 00 00 00");
}

TEST(CanEncode, FieldRulesAndCuts) {
    struct Case {
        const char* name;
        std::uint32_t channel;
        CanFrame frame;
        std::uint8_t flagsLow;  // byte 13
        std::uint8_t channelByte;
        std::uint8_t lengthByte;
    };
    // Values too wide for their field lose their high bits without touching neighbouring ones:
    // 0x13 leaves 3, channel 0x105 leaves 0x05, and sendMode 0xFF with both flags gives 0x0F +
    // 0x20 + 0x40 = 0x6F.
    const Case cases[] = {
        {"sendMode cut to 4 bits", 0, Frame(1, 0x13, 0, 0, 8, {}), 0x03, 0, 8},
        {"isRemote 2 is a data frame", 0, Frame(1, 0, 2, 0, 8, {}), 0x00, 0, 8},
        {"isExtended 3 sets bit 6", 0, Frame(1, 0, 0, 3, 8, {}), 0x40, 0, 8},
        {"all bits, sendMode 0xFF", 3, Frame(1, 0xFF, 1, 1, 8, {}), 0x6F, 3, 8},
        {"length 15 passes through", 2, Frame(1, 0, 0, 0, 15, {}), 0x00, 2, 15},
        {"channel sent as its low 8 bits", 0x105, Frame(1, 0, 0, 0, 0, {}), 0x00, 0x05, 0},
    };
    for (const Case& c : cases) {
        const Bytes out = Encode(c.channel, c.frame, 0);
        EXPECT_EQ(out[12], 0x00) << c.name;
        EXPECT_EQ(out[13], c.flagsLow) << c.name;
        // Bit 7 is the one IsErrorPacket reads, so an encoded frame that set it would be taken for
        // an error packet.
        EXPECT_EQ(out[13] & 0x90, 0) << c.name << ": bits 4 and 7 never set";
        EXPECT_EQ(out[14], c.channelByte) << c.name;
        EXPECT_EQ(out[15], c.lengthByte) << c.name;
        // The last argument is the offset of the checksum byte, which is left out of its own
        // calculation.
        EXPECT_EQ(out[2], Checksum(out.data(), 24, 2)) << c.name;
    }
}

TEST(CanEncode, CopiesAllEightDataBytesAndIgnoresHostOnlyFields) {
    // Length 2 with eight data bytes shows that the encoder copies the whole array, not just the
    // first length bytes.
    CanFrame frame = Frame(0x1FFFFFFF, 0, 0, 1, 2, H("01 02 03 04 05 06 07 08"));
    frame.timestamp = 0xDEADBEEF;
    frame.hasTimestamp = 1;
    frame.reserved[0] = frame.reserved[1] = frame.reserved[2] = 0x77;
    const Bytes out = Encode(0, frame, 0x01020304);
    EXPECT_EQ(Hex(out.data() + 16, 8), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(Hex(out.data() + 4, 4), "01 02 03 04") << "the given stamp, not the frame's";
    EXPECT_EQ(Hex(out.data() + 8, 4), "1F FF FF FF");
}

TEST(CanDecode, RulesOfTheReceivedFrame) {
    struct Case {
        const char* name;
        Bytes packet;
        std::uint32_t id, timestamp;
        std::uint8_t hasTimestamp, remote, extended, length;
        std::uint32_t channel;
    };
    // The last two packets carry 00 where the checksum belongs, which does not match their
    // contents, so decoding must not depend on it. hasTimestamp follows the stamp: 0 gives 0, any
    // other value here gives 1. Length 15 and channel 200 come through unclamped.
    const Case cases[] = {
        {"first worked example", H("AA 01 AC 14 00 00 00 00 00 00 01 23 00 00 00 02 11 22 00 00 00 00 00 00"),
         0x123, 0, 0, 0, 0, 2, 0},
        {"second worked example", H("AA 01 87 14 00 00 00 0A 00 00 04 56 00 61 01 00 00 00 00 00 00 00 00 00"),
         0x456, 10, 1, 1, 1, 0, 1},
        {"sendMode bits 5 still give 255", H("AA 01 00 14 01 02 03 04 00 00 00 07 00 05 03 08 00 00 00 00 00 00 00 00"),
         7, 0x01020304, 1, 0, 0, 8, 3},
        {"bits 4 and 8..15 not read", H("AA 01 00 14 00 00 00 01 00 00 00 07 FF 10 C8 0F 00 00 00 00 00 00 00 00"),
         7, 1, 1, 0, 0, 15, 200},
    };
    for (const Case& c : cases) {
        CanFrame frame;
        // The 0x5A fill exposes fields the decoder leaves unwritten; the reserved bytes, for one,
        // must be actively zeroed. Channel 99 does the same job, as no case expects it.
        std::memset(&frame, 0x5A, sizeof frame);
        std::uint32_t channel = 99;
        DecodeCanPacket(c.packet.data(), frame, channel);
        EXPECT_EQ(frame.id, c.id) << c.name;
        EXPECT_EQ(frame.timestamp, c.timestamp) << c.name;
        EXPECT_EQ(frame.hasTimestamp, c.hasTimestamp) << c.name;
        EXPECT_EQ(frame.sendMode, 255) << c.name;
        EXPECT_EQ(frame.isRemote, c.remote) << c.name;
        EXPECT_EQ(frame.isExtended, c.extended) << c.name;
        EXPECT_EQ(frame.length, c.length) << c.name;
        EXPECT_EQ(std::memcmp(frame.data, c.packet.data() + 16, 8), 0) << c.name;
        EXPECT_EQ(Hex(frame.reserved, 3), "00 00 00") << c.name;
        EXPECT_EQ(channel, c.channel) << c.name;
    }
}

TEST(CanDecode, RoundTripKeepsEveryTransmittedField) {
    // sendMode 4 is not compared after the trip, because the decoder reports 255 whatever the
    // packet holds.
    const CanFrame sent = Frame(0x18DAF110, 4, 1, 1, 8, H("DE AD BE EF 00 11 22 33"));
    const Bytes packet = Encode(3, sent, 12345);
    CanFrame got;
    std::uint32_t channel = 0;
    DecodeCanPacket(packet.data(), got, channel);
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.timestamp, 12345u);
    EXPECT_EQ(got.isRemote, 1);
    EXPECT_EQ(got.isExtended, 1);
    EXPECT_EQ(got.length, 8);
    EXPECT_EQ(std::memcmp(got.data, sent.data, 8), 0);
    EXPECT_EQ(channel, 3u);
    EXPECT_FALSE(IsErrorPacket(packet.data()));
}

TEST(CanDecode, ErrorBitIsBit7OfTheFlagsWordOnly) {
    // Flags start at 0x6F, every bit the encoder can set, and still must not read as an error.
    Bytes packet = Encode(0, Frame(1, 0x0F, 1, 1, 8, {}), 0);
    EXPECT_FALSE(IsErrorPacket(packet.data()));
    packet[12] = 0xFF;  // bits 8..15
    packet[13] = 0x7F;  // every low bit but 7
    EXPECT_FALSE(IsErrorPacket(packet.data()));
    packet[12] = 0x00;
    packet[13] = 0x80;
    EXPECT_TRUE(IsErrorPacket(packet.data()));
}

}  // namespace
}  // namespace canwire::internal::testing
