// The receive path's connection ends, with a fake service: bytes a connection left
// unfinished never join the next connection's bytes (also with a key reused before
// the old end is reported), streams of ended connections are freed, and frames a
// full receive queue drops are counted per channel.
// Threading: test thread only (it plays the service's receive thread).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

constexpr std::uint32_t FRAMES = 20;
const std::string KEY = "10.0.0.7:502";

// The first bytes a new connection brings: FRAMES CAN packets on channel 0, ids 1..FRAMES.
Bytes NextConnectionBytes() {
    Bytes out;
    for (std::uint32_t id = 1; id <= FRAMES; ++id) {
        const Bytes packet = CanPkt(0, id);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

// A header left by a connection that died mid-packet, with the checksum that the
// next connection's first bytes would complete: joined to them it would be a valid
// packet. Example: type 1, length 20 makes a phantom CAN packet out of the next
// connection's first 20 bytes and swallows its first real frame.
Bytes MatchingLeftoverHeader(std::uint8_t type, std::uint8_t length, const Bytes& next) {
    std::uint8_t sum = static_cast<std::uint8_t>(PACKET_SYNC ^ type ^ length);
    for (std::size_t i = 0; i < length; ++i) sum ^= next[i];
    return Bytes{PACKET_SYNC, type, sum, length};
}

std::vector<std::uint32_t> TakeIds(Device& dev, std::uint32_t channel) {
    std::vector<CanFrame> frames(4 * FRAMES);
    const std::uint32_t n = dev.Receive(channel, frames.data(), static_cast<std::uint32_t>(frames.size()), 0);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(frames[i].id);
    return ids;
}

std::string Serial(Device& dev) {
    BoardInfo info;
    EXPECT_TRUE(dev.ReadBoardInfo(&info));
    const std::string text(info.serial, sizeof info.serial);
    return text.substr(0, text.find('\0'));
}

enum class Path { EndThenNext, KeyReusedBeforeTheEnd };

TEST(ReceivePath, LeftoverBytesOfAnEndedConnectionNeverJoinTheNext) {
    const Bytes next = NextConnectionBytes();
    struct Leftover {
        const char* name;
        Bytes bytes;
    };
    const Leftover leftovers[] = {
        {"CAN header completed by the next 20 bytes", MatchingLeftoverHeader(PT_CAN, 20, next)},
        {"serial text header completed by the next 255 bytes", MatchingLeftoverHeader(PT_SERIAL_TEXT, 255, next)},
    };
    struct Route {
        const char* name;
        Path path;
    };
    const Route routes[] = {
        {"ended, then the next connection", Path::EndThenNext},
        {"same key reconnected before the old end was reported", Path::KeyReusedBeforeTheEnd},
    };
    for (const Leftover& leftover : leftovers) {
        for (const Route& route : routes) {
            SCOPED_TRACE(std::string(leftover.name) + ", " + route.name);
            FakeService* fake = nullptr;
            Device dev(47, 0, FakeOptions(&fake));
            ASSERT_TRUE(dev.StartChannel(0));
            switch (route.path) {
                case Path::EndThenNext: {
                    const ConnectionSlot first = fake->Open(KEY);
                    fake->Deliver(first, KEY, leftover.bytes);
                    fake->Close(first, KEY);
                    const ConnectionSlot second = fake->Open(KEY);
                    fake->Deliver(second, KEY, next);
                    break;
                }
                case Path::KeyReusedBeforeTheEnd: {
                    const ConnectionSlot first = fake->Open(KEY);
                    fake->Deliver(first, KEY, leftover.bytes);
                    const ConnectionSlot second = fake->Open(KEY);
                    fake->Deliver(second, KEY, next);
                    fake->Close(first, KEY);
                    break;
                }
            }
            std::vector<std::uint32_t> expected;
            for (std::uint32_t id = 1; id <= FRAMES; ++id) expected.push_back(id);
            EXPECT_EQ(TakeIds(dev, 0), expected);
            EXPECT_EQ(Serial(dev), "");
        }
    }
}

// Without the end, the same bytes do join: the fault the ends exist for.
TEST(ReceivePath, OneConnectionsBytesStillJoinAcrossReads) {
    const Bytes next = NextConnectionBytes();
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    fake->Deliver(KEY, MatchingLeftoverHeader(PT_CAN, 20, next));
    fake->Deliver(KEY, next);
    const std::vector<std::uint32_t> ids = TakeIds(dev, 0);
    ASSERT_EQ(ids.size(), FRAMES);  // one phantom frame in front, the first real one swallowed
    EXPECT_NE(ids.front(), 1u);
    EXPECT_EQ(ids[1], 2u);
}

TEST(ReceivePath, StreamsOfEndedConnectionsAreFreed) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const Bytes whole = CanPkt(0, 9);
    const Bytes half(whole.begin(), whole.begin() + 10);
    // 3000 devices come and go, each leaving half a packet.
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "10.0.0." + std::to_string(i % 250) + ":" + std::to_string(40000 + i);
        const ConnectionSlot slot = fake->Open(key);
        fake->Deliver(slot, key, half);
        fake->Close(slot, key);
    }
    EXPECT_EQ(dev.StreamCount(), 0u);
    // A connection holds its stream from its opening, before any bytes.
    const ConnectionSlot live = fake->Open("10.0.0.1:1");
    const ConnectionSlot silent = fake->Open("10.0.0.2:2");
    EXPECT_NE(live, silent);
    EXPECT_EQ(dev.StreamCount(), 2u);
    fake->Close(NO_SLOT, "unknown:3");  // never opened: nothing happens
    fake->Close(silent, "10.0.0.2:2");
    EXPECT_EQ(dev.StreamCount(), 1u);
    fake->Deliver(live, "10.0.0.1:1", CanPkt(0, 5));
    EXPECT_EQ(TakeIds(dev, 0), std::vector<std::uint32_t>{5});
    ASSERT_TRUE(dev.ResetChannel(0));
    EXPECT_EQ(dev.StreamCount(), 0u);
}

std::array<std::uint32_t, 4> DroppedCounts(Device& dev) {
    std::array<std::uint8_t, 20> raw;
    raw.fill(0xEE);
    EXPECT_TRUE(dev.GetReference(CANWIRE_REF_RX_DROPPED, raw.data()));
    for (std::size_t i = 16; i < raw.size(); ++i) EXPECT_EQ(raw[i], 0xEE) << "wrote past the four counts";
    std::array<std::uint32_t, 4> counts;
    std::memcpy(counts.data(), raw.data(), sizeof counts);
    return counts;
}

TEST(ReceivePath, FramesDroppedByAFullQueueAreCountedPerChannelSinceTheOpen) {
    FakeService* fake = nullptr;
    DeviceOptions options = FakeOptions(&fake);
    options.rxQueueCapacity = 10;
    Device dev(47, 0, options);
    EXPECT_EQ(DroppedCounts(dev), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    ASSERT_TRUE(dev.StartChannel(1));
    ASSERT_TRUE(dev.StartChannel(3));
    Bytes burst;
    for (std::uint32_t id = 0; id < 15; ++id) burst = Join({burst, CanPkt(1, id)});
    for (std::uint32_t id = 0; id < 12; ++id) burst = Join({burst, CanPkt(3, id)});
    burst = Join({burst, CanPkt(2, 99)});  // not started: ignored, not dropped
    fake->Deliver(KEY, burst);
    EXPECT_EQ(DroppedCounts(dev), (std::array<std::uint32_t, 4>{0, 5, 0, 2}));
    // The oldest went: the queue holds the last ten.
    std::vector<CanFrame> frames(10);
    ASSERT_EQ(dev.Receive(1, frames.data(), 10, 0), 10u);
    EXPECT_EQ(frames[0].id, 5u);
    // Neither emptying the queue nor a new connection resets the counts.
    dev.ClearBuffer(3);
    ASSERT_TRUE(dev.ResetChannel(1));
    ASSERT_TRUE(dev.ResetChannel(3));
    ASSERT_TRUE(dev.StartChannel(1));
    fake->Deliver(KEY, burst);
    EXPECT_EQ(DroppedCounts(dev), (std::array<std::uint32_t, 4>{0, 10, 0, 2}));
    EXPECT_FALSE(dev.SetReference(CANWIRE_REF_RX_DROPPED, burst.data()));
    EXPECT_FALSE(dev.GetReference(CANWIRE_REF_RX_DROPPED, nullptr));

    Device twoChannels(36, 0, FakeOptions(&fake));
    EXPECT_EQ(DroppedCounts(twoChannels), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace canwire::internal::testing
