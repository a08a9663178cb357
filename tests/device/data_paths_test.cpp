// The channel data paths with a fake service: transmit batches of 60 written up to
// 16 at once and what the result counts, the receive wait, buffer zeroing, and error reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

using namespace std::chrono_literals;

class DataPaths : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dev.StartChannel(0)); }
    FakeService* fake = nullptr;
    Device dev{36, 0, FakeOptions(&fake)};
};

TEST_F(DataPaths, TransmitWritesUpToSeventeenBatchesAtOnce) {
    // (frames per call, bytes of each write): batches of 60, at most 17 per write,
    // so that a call of 1,000 frames is one write.
    struct Case {
        std::uint32_t frames;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {1, {24}},
        {59, {59 * 24}},
        {61, {61 * 24}},
        {121, {121 * 24}},
        {960, {960 * 24}},
        {1000, {1000 * 24}},
        {1020, {1020 * 24}},
        {1021, {1020 * 24, 24}},
        {3000, {1020 * 24, 1020 * 24, 960 * 24}},
    };
    for (const Case& c : cases) {
        std::vector<CanFrame> frames(c.frames);
        for (std::size_t i = 0; i < frames.size(); ++i) frames[i].id = static_cast<std::uint32_t>(i);
        const std::size_t before = fake->Sent().size();
        EXPECT_EQ(dev.Transmit(5, frames.data(), c.frames), c.frames);  // channel 5 is not checked
        const auto sent = fake->Sent();
        ASSERT_EQ(sent.size() - before, c.writes.size()) << c.frames;
        std::vector<std::uint8_t> stream;
        for (std::size_t w = 0; w < c.writes.size(); ++w) {
            EXPECT_EQ(sent[before + w].size(), c.writes[w]) << c.frames << " write " << w;
            stream.insert(stream.end(), sent[before + w].begin(), sent[before + w].end());
        }
        // The packets follow one another in the frames' order, whatever the writes.
        ASSERT_EQ(stream.size(), std::size_t{c.frames} * 24);
        for (std::size_t i = 0; i < c.frames; ++i) {
            ASSERT_EQ(stream[24 * i + 14], 5) << i;                                   // channel byte
            ASSERT_EQ(stream[24 * i + 11], static_cast<std::uint8_t>(i & 0xFF)) << i;  // id, low byte
            ASSERT_EQ(stream[24 * i + 10], static_cast<std::uint8_t>(i >> 8)) << i;
        }
    }
}

TEST_F(DataPaths, TransmitStampsEachBatchFromOneClockRead) {
    auto stamp = [](const std::vector<std::uint8_t>& packets, std::size_t i) {
        const std::uint8_t* p = packets.data() + 24 * i + 4;  // big-endian, 100 us units
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    std::vector<CanFrame> frames(61);
    ASSERT_EQ(dev.Transmit(0, frames.data(), 61), 61u);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(dev.Transmit(0, frames.data(), 1), 1u);
    const auto sent = fake->Sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 61u * 24);
    for (std::size_t i = 1; i < 60; ++i) EXPECT_EQ(stamp(sent[0], i), stamp(sent[0], 0)) << i;
    EXPECT_GE(stamp(sent[0], 60), stamp(sent[0], 0));
    EXPECT_GT(stamp(sent[1], 0), stamp(sent[0], 60)) << "20 ms later is at least one unit later";
}

TEST_F(DataPaths, TransmitCountsOnlyWholeBatchesTaken) {
    // (frames per call, bytes the connection took before it failed, frames counted).
    struct Case {
        std::uint32_t frames;
        int took;
        std::uint32_t counted;
    };
    const Case cases[] = {
        {121, 0, 0},
        {121, 1439, 0},          // one byte short of the first batch
        {121, 1440, 60},
        {121, 1440 + 1000, 60},
        {121, 2880, 120},        // the last batch of one frame not taken
        {121, 2880 + 23, 120},
        {1000, 16 * 1440 - 1, 900},
        {59, 59 * 24 - 1, 0},
    };
    for (const Case& c : cases) {
        std::vector<CanFrame> frames(c.frames);
        fake->takeBytes = c.took;
        EXPECT_EQ(dev.Transmit(0, frames.data(), c.frames), c.counted) << c.frames << " frames, " << c.took << " taken";
    }
    fake->takeBytes = -1;
    fake->sendFailAfter = static_cast<int>(fake->Sent().size()) + 1;  // the next write goes, the one after fails
    std::vector<CanFrame> frames(2000);
    EXPECT_EQ(dev.Transmit(0, frames.data(), 2000), 1020u);
    fake->sendResult = false;
    fake->sendFailAfter = -1;
    EXPECT_EQ(dev.Transmit(0, frames.data(), 61), 0u);
    EXPECT_EQ(dev.Transmit(0, frames.data(), 0), 0u);
    EXPECT_EQ(dev.Transmit(0, nullptr, 10), 0u);
    ASSERT_TRUE(dev.ResetChannel(0));
    EXPECT_EQ(dev.Transmit(0, frames.data(), 1), 0u);  // no service
}

TEST_F(DataPaths, ReceiveWithoutWaitReturnsWhatIsThere) {
    CanFrame buffer[10];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(dev.Receive(0, buffer, 10, 0), 0u);
    EXPECT_EQ(dev.Receive(0, buffer, 10, -5), 0u);
    EXPECT_EQ(buffer[0].id, 0xEEEEEEEEu);  // untouched when empty and not waiting
    fake->Deliver("p:1", Join({CanPkt(0, 1), CanPkt(0, 2), CanPkt(0, 3), CanPkt(0, 4)}));
    EXPECT_EQ(dev.Receive(0, buffer, 10, 0), 4u);
    EXPECT_EQ(buffer[3].id, 4u);
    const CanFrame zero{};
    for (int i = 4; i < 10; ++i) EXPECT_EQ(std::memcmp(&buffer[i], &zero, sizeof zero), 0) << i;
    EXPECT_EQ(dev.Receive(2, buffer, 10, 1000), 0u);  // channel 2 of a 2-channel device
    EXPECT_EQ(dev.Receive(0, nullptr, 10, 0), 0u);
    EXPECT_EQ(dev.Receive(0, buffer, 0, 0), 0u);
}

// A wait that would last 20 s ends once its frames are queued; the bound asserted
// is generous, the order is exact.
constexpr std::int32_t kLongWaitMs = 20000;
constexpr auto kWellBeforeTheBound = 10s;

TEST_F(DataPaths, ReceiveWaitEndsWhenTheCountIsReachedFromAnotherThread) {
    std::thread feeder([&] {
        std::this_thread::sleep_for(30ms);
        fake->Deliver("p:1", CanPkt(0, 1));  // one of two: not yet enough
        std::this_thread::sleep_for(30ms);
        fake->Deliver("p:1", Join({CanPkt(0, 2), CanPkt(0, 3)}));
    });
    CanFrame buffer[2];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.Receive(0, buffer, 2, kLongWaitMs), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheBound);
    EXPECT_EQ(buffer[0].id, 1u);
    EXPECT_EQ(buffer[1].id, 2u);
    feeder.join();
    EXPECT_EQ(dev.GetReceiveNum(0), 1u) << "frame 3 stays queued";
}

TEST_F(DataPaths, ReceiveWaitRunsItsCourseAndZeroesTheBuffer) {
    CanFrame buffer[3];
    std::memset(buffer, 0xEE, sizeof buffer);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.Receive(0, buffer, 3, 50), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(buffer[2].id, 0u);
}

TEST_F(DataPaths, ReceiveWaitIsRoundedUpToWholeUnitsAndReturnsWhatCame) {
    std::thread feeder([&] { fake->Deliver("p:1", CanPkt(0, 7)); });  // one of three, early or late
    CanFrame buffer[3];
    std::memset(buffer, 0xEE, sizeof buffer);
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t got = dev.Receive(0, buffer, 3, 21);  // three 10 ms units: 30 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
    feeder.join();
    // The frame came before the deadline or just after it; either way it is there once.
    const std::uint32_t later = got == 1 ? 0u : dev.Receive(0, buffer, 3, 0);
    EXPECT_EQ(got + later, 1u);
    EXPECT_EQ(buffer[0].id, 7u);
    EXPECT_EQ(buffer[1].id, 0u);
    EXPECT_EQ(buffer[2].id, 0u);
}

// The bound is whole 10 ms units, never shorter than the wait asked for, however
// long: a single-precision quotient would lose the last unit above 2^24 ms
// (167772161 would give 167772160).
TEST(ReceiveWaitBound, IsTheWaitRoundedUpToWholeUnits) {
    struct Case {
        std::int32_t waitMs;
        std::int64_t boundMs;
    };
    const Case cases[] = {
        {1, 10}, {9, 10}, {10, 10}, {11, 20}, {21, 30}, {25, 30}, {100, 100},
        {167772161, 167772170}, {2147483641, 2147483650}, {2147483647, 2147483650},
    };
    for (const Case& c : cases) EXPECT_EQ(ReceiveWaitBoundMs(c.waitMs), c.boundMs) << c.waitMs;
}

// The waiter for one frame starts first, the waiter for three second: the frame
// wakes the first, which is not held up by the second's larger count.
TEST_F(DataPaths, TwoWaitersEachReturnWithTheirOwnCount) {
    std::uint32_t gotMany = 0, gotOne = 0;
    CanFrame many[3], one[1];
    const auto start = std::chrono::steady_clock::now();
    std::thread waitsForOne([&] { gotOne = dev.Receive(0, one, 1, kLongWaitMs); });
    std::this_thread::sleep_for(20ms);  // usually waiting by now; the results do not depend on it
    std::thread waitsForThree([&] { gotMany = dev.Receive(0, many, 3, kLongWaitMs); });
    std::this_thread::sleep_for(20ms);
    fake->Deliver("p:1", CanPkt(0, 1));
    waitsForOne.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheBound);
    ASSERT_EQ(gotOne, 1u);
    EXPECT_EQ(one[0].id, 1u);
    fake->Deliver("p:1", Join({CanPkt(0, 2), CanPkt(0, 3), CanPkt(0, 4)}));
    waitsForThree.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheBound);
    ASSERT_EQ(gotMany, 3u);
    EXPECT_EQ(many[0].id, 2u);
    EXPECT_EQ(many[2].id, 4u);
}

TEST_F(DataPaths, ClearBufferDuringAWaitLeavesItWaitingForFramesAfterTheClear) {
    std::uint32_t got = 0;
    CanFrame buffer[2];
    std::thread waiter([&] { got = dev.Receive(0, buffer, 2, kLongWaitMs); });
    fake->Deliver("p:1", CanPkt(0, 1));
    dev.ClearBuffer(0);  // the waiter may have started before or after; it needs two either way
    fake->Deliver("p:1", Join({CanPkt(0, 2), CanPkt(0, 3)}));
    waiter.join();
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(buffer[0].id, 2u);
    EXPECT_EQ(buffer[1].id, 3u);
}

TEST_F(DataPaths, ClearBufferEmptiesOneChannelOnly) {
    ASSERT_TRUE(dev.StartChannel(1));
    fake->Deliver("p:1", Join({CanPkt(0, 1), CanPkt(1, 1), ErrPkt(0, 0xE2, 0), ReportPkt(1)}));
    dev.ClearBuffer(0);
    dev.ClearBuffer(7);
    EXPECT_EQ(dev.GetReceiveNum(0), 0u);
    EXPECT_EQ(dev.GetReceiveNum(1), 1u);
    ErrInfo err;
    ASSERT_TRUE(dev.ReadErrInfo(0, &err));
    EXPECT_EQ(err.errorCode, 0u);
    std::uint32_t reports = 0;
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORT_COUNT, &reports));
    EXPECT_EQ(reports, 1u);
}

TEST_F(DataPaths, ErrInfoComesOutInOrderThenZero) {
    fake->Deliver("p:1", Join({ErrPkt(0, 0xE1, 0x04), ErrPkt(0, 0xE3, 0)}));
    ErrInfo err;
    ASSERT_TRUE(dev.ReadErrInfo(0, &err));
    const std::uint8_t first[8] = {0x04, 0, 0, 0, 0xC8, 0x7F, 0x80, 0};
    EXPECT_EQ(std::memcmp(&err, first, 8), 0);
    ASSERT_TRUE(dev.ReadErrInfo(0, &err));
    EXPECT_EQ(err.errorData[0], 0xD6);
    std::memset(&err, 0xEE, sizeof err);
    ASSERT_TRUE(dev.ReadErrInfo(0, &err));
    EXPECT_EQ(err.errorCode, 0u);
    std::memset(&err, 0xEE, sizeof err);
    EXPECT_FALSE(dev.ReadErrInfo(4, &err));
    EXPECT_EQ(err.errorCode, 0xEEEEEEEEu);
    EXPECT_FALSE(dev.ReadErrInfo(0, nullptr));
}

}  // namespace
}  // namespace canwire::internal::testing
