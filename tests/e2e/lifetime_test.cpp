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

namespace canwire::internal::e2e {
namespace {

using sim::DeviceConnection;
using sim::DeviceListener;

const Bytes HEARTBEAT{0xAA, 0x03, 0xA8, 0x01, 0x00};

// Takes about 10 s: two heartbeat periods, for a client-mode and a server-mode
// device side by side.
TEST(Lifetime, HeartbeatEveryFiveSecondsUntilTheLastReset) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    OpenDevice client(TYPE_2CH, 0);
    ConfigureClient(client, LOOPBACK, listener.Port());
    const auto clientStart = SteadyClock::now();
    ASSERT_EQ(VCI_StartCAN(TYPE_2CH, 0, 0), 1u);
    auto clientLink = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(clientLink);

    OpenDevice server(TYPE_4CH, 1);
    const auto serverStart = SteadyClock::now();
    const std::uint16_t port = StartServer(server, 2);
    ASSERT_NE(port, 0);
    std::shared_ptr<DeviceConnection> serverLink = DeviceConnection::Connect(LOOPBACK, port);
    ASSERT_TRUE(serverLink);

    struct Side {
        const char* name;
        const OpenDevice& device;
        std::uint32_t channel;
        SteadyClock::time_point start;
        std::shared_ptr<DeviceConnection> link;
        SteadyClock::time_point reset{};
    };
    Side sides[] = {{"client mode", client, 0, clientStart, clientLink},
                    {"server mode", server, 2, serverStart, serverLink}};

    std::this_thread::sleep_until(clientStart + 4s);
    for (const Side& side : sides) {
        EXPECT_EQ(side.link->Received().ByteCount(), 0u) << side.name << ": sent before the first period";
    }
    for (Side& side : sides) {
        ASSERT_TRUE(side.link->Received().WaitForHeartbeats(2, 12s)) << side.name;
        side.reset = SteadyClock::now();
        EXPECT_TRUE(ResetsWithin(side.device, {side.channel}, 3s)) << side.name << ": a reset never waits out the period";
        ASSERT_TRUE(side.link->Received().WaitForClosed(5s)) << side.name;
    }

    for (const Side& side : sides) {
        const auto beats = side.link->Received().Heartbeats();
        ASSERT_EQ(beats.size(), 2u) << side.name;
        EXPECT_GE(beats[0] - side.start, 4500ms) << side.name;
        EXPECT_LT(beats[0] - side.start, 8s) << side.name;
        EXPECT_GE(beats[1] - beats[0], 4500ms) << side.name;
        EXPECT_LT(beats[1] - beats[0], 8s) << side.name;
        EXPECT_LT(beats[1], side.reset) << side.name;
        for (const auto& packet : side.link->Received().Packets()) {
            EXPECT_EQ(Hex(packet.bytes), Hex(HEARTBEAT)) << side.name;
        }
        EXPECT_EQ(side.link->Received().ByteCount(), 2 * HEARTBEAT.size()) << side.name;
    }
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
}  // namespace canwire::internal::e2e
