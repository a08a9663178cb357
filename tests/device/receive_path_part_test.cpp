// ReceivePath on its own, as a service drives it: what a read brings lands in the
// targets it was given (frames tagged with their connection, only for started
// channels; error events and reports in their queues; a stamp's mapping in the
// clock registry), and a new start counts connections from 1 again.
// Threading: test thread only (it plays the service's receive thread).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include "device/receive_path.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

class ReceivePathPart : public ::testing::Test {
protected:
    ReceivePathPart() {
        for (auto& queue : frames) queue.SetCapacity(100);
        for (auto& queue : errors) queue.SetCapacity(100);
        reports.SetCapacity(100);
    }

    void Feed(ConnectionSlot slot, const Bytes& bytes) {
        path.Received(slot, "10.0.0.7:502", reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    std::array<BoundedQueue<CanFrame>, MAX_CHANNELS> frames;
    std::array<BoundedQueue<ErrInfo>, MAX_CHANNELS> errors;
    BoundedQueue<DeviceReport> reports;
    DeviceTexts texts;
    ClockRegistry clocks;
    std::atomic<std::uint32_t> started{0b0001};  // channel 0 only
    // Type 36 has two channels: a packet for channel 2 or 3 is never kept.
    ReceivePath path{{frames, errors, reports, texts, clocks, started, 2}};
};

TEST_F(ReceivePathPart, FramesOfStartedChannelsAreQueuedTaggedWithTheirConnection) {
    const ConnectionSlot first = path.Opened("10.0.0.7:502");
    const ConnectionSlot second = path.Opened("10.0.0.8:502");
    EXPECT_EQ(path.StreamCount(), 2u);
    Feed(first, Join({CanPkt(0, 0x101), CanPkt(1, 0x102), CanPkt(3, 0x103)}));
    Feed(second, CanPkt(0, 0x201));

    ASSERT_EQ(frames[0].Size(), 2u);
    EXPECT_EQ(frames[1].Size(), 0u);  // not started
    EXPECT_EQ(frames[3].Size(), 0u);  // beyond the model's channels
    CanFrame frame;
    ASSERT_TRUE(frames[0].TakeFront(frame));
    EXPECT_EQ(frame.id, 0x101u);
    EXPECT_EQ(frame.reserved[1], 0u);  // serial 1
    ASSERT_TRUE(frames[0].TakeFront(frame));
    EXPECT_EQ(frame.id, 0x201u);
    EXPECT_EQ(frame.reserved[1], 1u);  // serial 2
}

TEST_F(ReceivePathPart, ErrorEventsAndReportsReachTheirQueues) {
    const ConnectionSlot slot = path.Opened("10.0.0.7:502");
    Feed(slot, Join({CanPkt(0, 0x1), ErrPkt(0, 0xE1, 0x02), ErrPkt(1, 0xE1, 0x02), ReportPkt(7), CanPkt(0, 0x2)}));
    EXPECT_EQ(frames[0].Size(), 2u);
    EXPECT_EQ(errors[0].Size(), 1u);
    EXPECT_EQ(errors[1].Size(), 0u);  // not started
    DeviceReport report;
    ASSERT_TRUE(reports.TakeFront(report));
    EXPECT_EQ(report.dword0, 7u);
}

TEST_F(ReceivePathPart, AStampIsPublishedForItsConnection) {
    const ConnectionSlot slot = path.Opened("10.0.0.7:502");
    EXPECT_EQ(clocks.Size(), 0u);
    Feed(slot, CanPkt(1, 0x5, 0, 1000));  // channel 1 is not started: its stamp still counts
    EXPECT_EQ(clocks.Size(), 1u);
    ClockSync sync{};
    sync.serial = 1;
    EXPECT_TRUE(clocks.Read(&sync));
}

TEST_F(ReceivePathPart, FreeEndsEveryStreamAndARestartCountsFromOne) {
    path.Opened("10.0.0.7:502");
    path.Opened("10.0.0.8:502");
    path.Free();
    EXPECT_EQ(path.StreamCount(), 0u);
    path.RestartSerials();
    const ConnectionSlot slot = path.Opened("10.0.0.7:502");
    Feed(slot, CanPkt(0, 0x9));
    CanFrame frame;
    ASSERT_TRUE(frames[0].TakeFront(frame));
    EXPECT_EQ(frame.reserved[1], 0u);  // serial 1 again
    path.Closed(slot, "10.0.0.7:502");
    EXPECT_EQ(path.StreamCount(), 0u);
}

}  // namespace
}  // namespace canwire::internal::testing
