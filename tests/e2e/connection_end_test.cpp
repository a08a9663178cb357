// End to end, what dies with a connection: bytes a client-mode connection left
// unfinished never join the next connection's (a header that the next bytes would
// complete into a phantom packet), and no frame is lost silently: frames a full
// receive queue drops are counted per channel (reference type 11).
// Threading: test thread; the simulator and the library run their own threads.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {
namespace {

using sim::DeviceListener;
using sim::MakeFrame;

constexpr std::uint32_t FRAMES = 20;

std::array<std::uint32_t, 4> DroppedCounts(const OpenDevice& device) {
    std::array<std::uint32_t, 4> counts;
    counts.fill(0xEEEEEEEE);
    EXPECT_EQ(VCI_GetReference(device.type, device.index, 0, CANWIRE_REF_RX_DROPPED, counts.data()), 1u);
    return counts;
}

// The header a dead connection left, with the checksum that the next connection's
// first `length` bytes complete.
Bytes MatchingHeader(std::uint8_t type, std::uint8_t length, const Bytes& next) {
    std::uint8_t sum = static_cast<std::uint8_t>(0xAA ^ type ^ length);
    for (std::size_t i = 0; i < length; ++i) sum ^= next[i];
    return Bytes{0xAA, type, sum, length};
}

TEST(ConnectionEnd, LeftoverOfADroppedConnectionNeverJoinsTheNext) {
    std::vector<CanFrame> frames;
    Bytes next;
    for (std::uint32_t id = 1; id <= FRAMES; ++id) {
        frames.push_back(MakeFrame(id, {0x11}));
        const Bytes packet = sim::CanPacket(0, frames.back(), 0);
        next.insert(next.end(), packet.begin(), packet.end());
    }
    struct Case {
        const char* name;
        Bytes leftover;
    };
    const Case cases[] = {
        {"CAN header: a phantom frame, a real one lost", MatchingHeader(0x01, 20, next)},
        {"serial text header: frames swallowed, serial rewritten", MatchingHeader(0x06, 255, next)},
    };
    std::uint32_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceListener listener;
        ASSERT_TRUE(listener.Listen());
        OpenDevice device(TYPE_2CH, index++);
        ConfigureClient(device, LOOPBACK, listener.Port());
        ASSERT_EQ(VCI_StartCAN(device.type, device.index, 0), 1u);
        auto first = listener.WaitForConnection(0, 5s);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->SendRaw(c.leftover));
        std::this_thread::sleep_for(100ms);  // read by the library before the close
        first->Close();
        auto second = listener.WaitForConnection(1, 10s);
        ASSERT_TRUE(second) << "the library did not reconnect";
        ASSERT_TRUE(second->SendRaw(next));
        const std::vector<CanFrame> got = ReceiveFrames(device, 0, FRAMES, 5s);
        ASSERT_EQ(got.size(), FRAMES);
        for (std::uint32_t i = 0; i < FRAMES; ++i) EXPECT_EQ(got[i].id, i + 1) << "frame " << i;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(VCI_GetReceiveNum(device.type, device.index, 0), 0u) << "a phantom frame followed";
        BoardInfo info;
        ASSERT_EQ(VCI_ReadBoardInfo(device.type, device.index, &info), 1u);
        EXPECT_EQ(info.serial[0], 0) << "the serial number was rewritten";
    }
}

TEST(ConnectionEnd, FramesDroppedByAFullReceiveQueueAreCounted) {
    constexpr std::uint32_t CAPACITY = 1000000;
    constexpr std::uint32_t EXTRA = 7;
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    OpenDevice device(TYPE_4CH, 0);
    EXPECT_EQ(DroppedCounts(device), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    ConfigureClient(device, LOOPBACK, listener.Port());
    ASSERT_EQ(VCI_StartCAN(device.type, device.index, 2), 1u);
    auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);
    // The host reads nothing while the device sends one full queue and a few more.
    std::vector<CanFrame> burst;
    for (std::uint32_t i = 0; i < 50000; ++i) burst.push_back(MakeFrame(i, {}));
    for (std::uint32_t sent = 0; sent < CAPACITY; sent += 50000) ASSERT_TRUE(link->SendFrames(2, burst));
    ASSERT_TRUE(link->SendFrames(2, std::vector<CanFrame>(burst.begin(), burst.begin() + EXTRA)));
    ASSERT_TRUE(Eventually([&] { return DroppedCounts(device)[2] == EXTRA; }, 60s)) << DroppedCounts(device)[2];
    EXPECT_EQ(VCI_GetReceiveNum(device.type, device.index, 2), CAPACITY);
    EXPECT_EQ(DroppedCounts(device), (std::array<std::uint32_t, 4>{0, 0, EXTRA, 0}));
    // Emptying the queue does not reset the count.
    ASSERT_EQ(VCI_ClearBuffer(device.type, device.index, 2), 1u);
    EXPECT_EQ(DroppedCounts(device)[2], EXTRA);
}

}  // namespace
}  // namespace canwire::internal::e2e
