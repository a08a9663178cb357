// The registry through the exports: the key's 16-bit halves, open/close results,
// forwarders on a device that is not open, and channel counts from the model table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "canwire/canwire.h"

namespace {

std::uint8_t ChannelCountOf(std::uint32_t type, std::uint32_t index) {
    BoardInfo info;
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(VCI_ReadBoardInfo(type, index, &info), 1u);
    return info.channelCount;
}

TEST(Registry, OpenTwiceKeepsTheFirstDeviceAndItsSettings) {
    ASSERT_EQ(VCI_OpenDevice(36, 0), 1u);
    std::uint32_t port = 502;
    ASSERT_EQ(VCI_SetReference(36, 0, 0, CANWIRE_REF_REMOTE_PORT, &port), 1u);
    EXPECT_EQ(VCI_OpenDevice(36, 0), 1u);
    std::uint32_t readBack = 0;
    EXPECT_EQ(VCI_GetReference(36, 0, 0, CANWIRE_REF_REMOTE_PORT, &readBack), 1u);
    EXPECT_EQ(readBack, 502u);
    EXPECT_EQ(VCI_CloseDevice(36, 0), 1u);
    EXPECT_EQ(VCI_CloseDevice(36, 0), 0u);
}

TEST(Registry, CloseOfANeverOpenedDeviceGivesZero) { EXPECT_EQ(VCI_CloseDevice(36, 77), 0u); }

TEST(Registry, ReopenStartsFromDefaults) {
    ASSERT_EQ(VCI_OpenDevice(47, 3), 1u);
    std::int32_t mode = 1;
    ASSERT_EQ(VCI_SetReference(47, 3, 0, CANWIRE_REF_WORK_MODE, &mode), 1u);
    ASSERT_EQ(VCI_CloseDevice(47, 3), 1u);
    ASSERT_EQ(VCI_OpenDevice(47, 3), 1u);
    std::int32_t readBack = -5;
    EXPECT_EQ(VCI_GetReference(47, 3, 0, CANWIRE_REF_WORK_MODE, &readBack), 1u);
    EXPECT_EQ(readBack, 0);
    EXPECT_EQ(VCI_CloseDevice(47, 3), 1u);
}

TEST(Registry, EveryForwarderGivesZeroForADeviceThatIsNotOpen) {
    ASSERT_EQ(VCI_OpenDevice(36, 5), 1u);
    ASSERT_EQ(VCI_CloseDevice(36, 5), 1u);
    CanFrame frames[2] = {};
    ErrInfo err = {};
    BoardInfo info = {};
    std::uint32_t value = 0;
    EXPECT_EQ(VCI_InitCAN(36, 5), 0u);
    EXPECT_EQ(VCI_StartCAN(36, 5, 0), 0u);
    EXPECT_EQ(VCI_ResetCAN(36, 5, 0), 0u);
    EXPECT_EQ(VCI_Transmit(36, 5, 0, frames, 2), 0u);
    EXPECT_EQ(VCI_Receive(36, 5, 0, frames, 2, 0), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(36, 5, 0), 0u);
    EXPECT_EQ(VCI_ClearBuffer(36, 5, 0), 0u);
    EXPECT_EQ(VCI_ReadErrInfo(36, 5, 0, &err), 0u);
    EXPECT_EQ(VCI_ReadBoardInfo(36, 5, &info), 0u);
    EXPECT_EQ(VCI_GetReference(36, 5, 0, CANWIRE_REF_REMOTE_PORT, &value), 0u);
    EXPECT_EQ(VCI_SetReference(36, 5, 0, CANWIRE_REF_REMOTE_PORT, &value), 0u);
    EXPECT_EQ(VCI_ReadCANStatus(36, 5), 0u);
}

// VCI_InitCAN configures nothing (a channel is started by VCI_StartCAN alone), yet
// it answers for the device: it succeeds only while the device is open, and it
// starts no channel.
TEST(Registry, InitCanSucceedsOnlyOnAnOpenDeviceAndStartsNothing) {
    EXPECT_EQ(VCI_InitCAN(36, 9), 0u);
    ASSERT_EQ(VCI_OpenDevice(36, 9), 1u);
    EXPECT_EQ(VCI_InitCAN(36, 9), 1u);
    CanFrame frame{};
    EXPECT_EQ(VCI_Transmit(36, 9, 0, &frame, 1), 0u) << "no channel was started, so nothing is connected";
    EXPECT_EQ(VCI_CloseDevice(36, 9), 1u);
    EXPECT_EQ(VCI_InitCAN(36, 9), 0u);
}

// Only the low 16 bits of type and index form the key; the device keeps the type it
// was opened with, and the model table compares the full 32-bit type.
TEST(Registry, UpperBitsOfTypeAndIndexNameTheSameEntry) {
    ASSERT_EQ(VCI_OpenDevice(0x10024, 0x30002), 1u);  // low halves: type 36, index 2
    EXPECT_EQ(VCI_InitCAN(36, 2), 1u);
    EXPECT_EQ(VCI_InitCAN(0xABCD0024, 0x00010002), 1u);
    EXPECT_EQ(ChannelCountOf(36, 2), 4u);  // opened as 0x10024: not in the table
    EXPECT_EQ(VCI_CloseDevice(36, 0x7FFF0002), 1u);
    EXPECT_EQ(VCI_InitCAN(36, 2), 0u);
}

TEST(Registry, ChannelCountsFromTheModelTable) {
    struct Case {
        std::uint32_t type;
        std::uint8_t channels;
    };
    const Case kCases[] = {{36, 2}, {47, 4}, {0, 4}, {1, 4}, {1000, 4}};
    for (const Case& c : kCases) {
        ASSERT_EQ(VCI_OpenDevice(c.type, 11), 1u);
        EXPECT_EQ(ChannelCountOf(c.type, 11), c.channels) << "type " << c.type;
        EXPECT_EQ(VCI_CloseDevice(c.type, 11), 1u);
    }
}

TEST(Registry, ChannelIndexIsCheckedAgainstTheChannelCount) {
    ASSERT_EQ(VCI_OpenDevice(36, 12), 1u);
    for (std::uint32_t channel : {2u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(VCI_StartCAN(36, 12, channel), 0u);
        EXPECT_EQ(VCI_ResetCAN(36, 12, channel), 0u);
    }
    std::uint32_t peers = 99;
    EXPECT_EQ(VCI_GetReference(36, 12, 0, CANWIRE_REF_PEER_COUNT, &peers), 1u);
    EXPECT_EQ(peers, 0u);  // nothing was connected
    EXPECT_EQ(VCI_CloseDevice(36, 12), 1u);
}

}  // namespace

namespace {

// Other devices are opened and closed while one thread keeps calling a device that
// stays open: every call on it still finds it (ThreadSanitizer checks the registry).
TEST(Registry, DevicesOpenAndCloseWhileAnotherIsInUse) {
    ASSERT_EQ(VCI_OpenDevice(47, 500), 1u);
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> failures{0};
    std::atomic<std::uint32_t> calls{0};
    std::thread user([&] {
        while (!stop.load()) {
            std::uint32_t port = 0;
            if (VCI_GetReference(47, 500, 0, CANWIRE_REF_REMOTE_PORT, &port) != 1) failures.fetch_add(1);
            calls.fetch_add(1);
        }
    });
    for (std::uint32_t index = 501; index < 801; ++index) {
        EXPECT_EQ(VCI_OpenDevice(36, index), 1u);
        EXPECT_EQ(VCI_CloseDevice(36, index), 1u);
    }
    while (calls.load() == 0) std::this_thread::yield();
    stop.store(true);
    user.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(VCI_CloseDevice(47, 500), 1u);
}

}  // namespace
