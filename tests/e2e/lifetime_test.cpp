// End to end: what a connection lives through over time. The heartbeat (5 s after
// the start, every 5 s, none after the last reset), and VCI_CloseDevice tearing a
// connected device down before it returns, after which the pair opens afresh.
// Threading: test thread; the simulator and the library run their own threads.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::e2e {
namespace {

using sim::DeviceConnection;
using sim::DeviceListener;

const Bytes HEARTBEAT{0xAA, 0x03, 0xA8, 0x01, 0x00};

// Takes about 10 s: two heartbeat periods.
TEST(Lifetime, HeartbeatEveryFiveSecondsUntilTheLastReset) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    OpenDevice device(TYPE_2CH, 0);
    ConfigureClient(device, LOOPBACK, listener.Port());
    const auto start = SteadyClock::now();
    ASSERT_EQ(VCI_StartCAN(TYPE_2CH, 0, 0), 1u);
    auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);

    std::this_thread::sleep_until(start + 4s);
    EXPECT_EQ(link->Received().ByteCount(), 0u) << "something was sent before the first period";
    ASSERT_TRUE(link->Received().WaitForHeartbeats(2, 12s));
    const auto reset = SteadyClock::now();
    EXPECT_EQ(VCI_ResetCAN(TYPE_2CH, 0, 0), 1u);
    EXPECT_LT(SteadyClock::now() - reset, 3s) << "the reset waited out the heartbeat period";
    ASSERT_TRUE(link->Received().WaitForClosed(5s));

    const auto beats = link->Received().Heartbeats();
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_GE(beats[0] - start, 4500ms);
    EXPECT_LT(beats[0] - start, 8s);
    EXPECT_GE(beats[1] - beats[0], 4500ms);
    EXPECT_LT(beats[1] - beats[0], 8s);
    EXPECT_LT(beats[1], reset);
    for (const auto& packet : link->Received().Packets()) EXPECT_EQ(Hex(packet.bytes), Hex(HEARTBEAT));
    EXPECT_EQ(link->Received().ByteCount(), 2 * HEARTBEAT.size());
}

TEST(Lifetime, CloseTearsAClientDownAndOpensAfresh) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    std::shared_ptr<DeviceConnection> link;
    const auto start = SteadyClock::now();
    {
        OpenDevice device(TYPE_4CH, 3);
        ConfigureClient(device, LOOPBACK, listener.Port());
        SetU32(device, CANWIRE_REF_LOCAL_PORT, 4242);
        ASSERT_EQ(VCI_StartCAN(TYPE_4CH, 3, 0), 1u);
        ASSERT_EQ(VCI_StartCAN(TYPE_4CH, 3, 3), 1u);
        link = listener.WaitForConnection(0, 5s);
        ASSERT_TRUE(link);
        EXPECT_EQ(device.Close(), 1u);
    }
    EXPECT_TRUE(link->Received().WaitForClosed(5s));
    EXPECT_TRUE(link->Received().ClosedByPeer());
    EXPECT_EQ(VCI_StartCAN(TYPE_4CH, 3, 0), 0u) << "the closed device still answers";

    // Opened again, the pair starts from the default settings.
    OpenDevice again(TYPE_4CH, 3);
    ASSERT_EQ(again.opened, 1u);
    char address[4];
    std::memset(address, 0x7F, sizeof(address));
    EXPECT_EQ(VCI_GetReference(TYPE_4CH, 3, 0, CANWIRE_REF_REMOTE_IP, address), 1u);
    EXPECT_EQ(address[0], '\0');
    EXPECT_EQ(address[1], 0x7F);
    for (std::uint32_t ref : {CANWIRE_REF_REMOTE_PORT, CANWIRE_REF_LOCAL_PORT, CANWIRE_REF_WORK_MODE}) {
        std::uint32_t ok = 0;
        EXPECT_EQ(GetU32(again, ref, &ok), 0u) << "reference " << ref;
        EXPECT_EQ(ok, 1u);
    }
    EXPECT_EQ(VCI_StartCAN(TYPE_4CH, 3, 0), 0u) << "started without an address";
    EXPECT_EQ(listener.ConnectionCount(), 1u);

    // No heartbeat ever reached the device: the thread died with the close.
    std::this_thread::sleep_until(start + 6s);
    EXPECT_EQ(link->Received().ByteCount(), 0u);
}

TEST(Lifetime, CloseStopsAServerBeforeItReturns) {
    OpenDevice device(TYPE_2CH, 0);
    const std::uint16_t port = StartServer(device, 1);
    ASSERT_NE(port, 0);
    auto link = DeviceConnection::Connect(LOOPBACK, port);
    ASSERT_TRUE(link);
    ASSERT_TRUE(Eventually([&] { return GetU32(device, CANWIRE_REF_PEER_COUNT) == 1; }, 5s));
    EXPECT_EQ(device.Close(), 1u);
    // The listening socket is gone by the time the close returned.
    EXPECT_FALSE(DeviceConnection::Connect(LOOPBACK, port));
    EXPECT_TRUE(link->Received().WaitForClosed(5s));
    EXPECT_EQ(link->Received().ByteCount(), 0u);
}

}  // namespace
}  // namespace canwire::e2e
