// The packet envelope: checksum, packet building and the fixed heartbeat bytes.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <random>

#include "bytes.h"
#include "protocol/checksum.h"
#include "protocol/heartbeat.h"
#include "protocol/packet.h"

namespace canwire::internal::testing {
namespace {

// Pins the packet envelope with literal bytes, then tests the checksum on its own. A packet is the
// sync byte AA, type, checksum, payload length and payload, and the checksum is the XOR of the
// whole packet except byte 2, where it is stored. For the heartbeat that is AA^03^01^00 = A8. The
// builder tests use the same checksum function, so the later comparison with a plain loop is what
// vouches for it.
TEST(Envelope, HeartbeatIsBuiltAsAA03A80100) {
    const auto heartbeat = BuildHeartbeat();
    EXPECT_EQ(Hex(heartbeat.data(), heartbeat.size()), "AA 03 A8 01 00");
}

TEST(Envelope, MarkerWithoutPayloadIsAA05AF00) {
    std::uint8_t out[PACKET_HEADER_SIZE] = {};
    // A null payload is accepted with length 0. The result is the whole packet size, here just the
    // four header bytes.
    EXPECT_EQ(BuildPacket(PT_MARKER, nullptr, 0, out), 4u);
    EXPECT_EQ(Hex(out, sizeof out), "AA 05 AF 00");
}

TEST(Envelope, BuildPacketTakesUpTo255PayloadBytes) {
    // 256 is one more than the single length byte can express; the builder reports that as size 0.
    Bytes payload(256, 0x5A);
    // The extra byte past the largest packet, 4 + 255 = 259, is a guard that exposes an overrun.
    std::vector<std::uint8_t> out(PACKET_MAX_SIZE + 1, 0xEE);
    EXPECT_EQ(BuildPacket(PT_SERIAL_TEXT, payload.data(), 256, out.data()), 0u);
    EXPECT_EQ(out[0], 0xEE) << "nothing is written for an oversize payload";

    ASSERT_EQ(BuildPacket(PT_SERIAL_TEXT, payload.data(), 255, out.data()), PACKET_MAX_SIZE);
    EXPECT_EQ(out[3], 0xFF);
    EXPECT_EQ(out[2], Checksum(out.data(), static_cast<std::int32_t>(PACKET_MAX_SIZE), 2));
    EXPECT_EQ(out[PACKET_MAX_SIZE], 0xEE) << "nothing written past the packet";
}

TEST(Checksum, FollowsItsCountAndSkipRules) {
    const Bytes heartbeat = H("AA 03 A8 01 00");
    struct Case {
        const char* name;
        std::int32_t count;
        std::int32_t skip;
        std::uint8_t expected;
    };
    // When the skip index matches no byte, the stored checksum is XORed in as well, so an intact
    // packet sums to zero: A8 ^ A8 = 0. A count of zero or less reads nothing and gives 0.
    const Case cases[] = {
        {"packet, checksum byte skipped", 5, 2, 0xA8},
        {"count 0", 0, 2, 0x00},
        {"negative count", -3, 2, 0x00},
        {"skip past the end: plain XOR", 5, 5, 0xAA ^ 0x03 ^ 0xA8 ^ 0x01},
        {"negative skip: plain XOR", 5, -1, 0xAA ^ 0x03 ^ 0xA8 ^ 0x01},
        {"skip the first byte", 2, 0, 0x03},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Checksum(heartbeat.data(), c.count, c.skip), c.expected) << c.name;
    }
}

// The word-wide checksum against the byte-by-byte definition: every length up to
// two maximal packets, at every start offset within a word, with skip indexes at
// both ends, inside at random and outside the range, over random bytes.
TEST(Checksum, EqualsTheByteByByteXorForEveryLengthAndOffset) {
    // The loop needs no special cases: a count of zero or less never enters it, and a skip index
    // out of range never matches.
    auto reference = [](const std::uint8_t* bytes, std::int32_t count, std::int32_t skip) {
        std::uint8_t sum = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            if (i != skip) sum = static_cast<std::uint8_t>(sum ^ bytes[i]);
        }
        return sum;
    };
    std::mt19937 rng(31337);
    // The 16 spare bytes keep the longest run in bounds: offset 15 plus 518 bytes ends at 533 of
    // 534.
    Bytes storage(2 * PACKET_MAX_SIZE + 16);
    for (int round = 0; round < 8; ++round) {
        for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
        for (std::int32_t offset = 0; offset < 16; ++offset) {
            const std::uint8_t* bytes = storage.data() + offset;
            for (std::int32_t count = -2; count <= static_cast<std::int32_t>(2 * PACKET_MAX_SIZE); ++count) {
                // The guard avoids a modulo by zero, and keeps a negative count from turning into
                // a huge unsigned divisor.
                const std::int32_t inside = count > 0 ? static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(count)) : 0;
                for (std::int32_t skip : {-7, -1, 0, 1, 2, inside, count - 1, count, count + 1, 100000}) {
                    // ASSERT ends the test at the first mismatch, since one wrong case would
                    // otherwise repeat across a great many combinations.
                    ASSERT_EQ(Checksum(bytes, count, skip), reference(bytes, count, skip))
                        << "offset " << offset << " count " << count << " skip " << skip;
                }
            }
        }
    }
}

TEST(Envelope, ValidTypesAreOneToSix) {
    // Running through all 256 byte values covers both edges, 0 and 7, and the values with the high
    // bit set.
    for (int type = 0; type < 256; ++type) {
        EXPECT_EQ(IsValidPacketType(static_cast<std::uint8_t>(type)), type >= 1 && type <= 6) << type;
    }
}

}  // namespace
}  // namespace canwire::internal::testing
