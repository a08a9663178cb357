// The link status (reference type 12) through the exports: a refused start says
// why and names the peer; a connection made and then ended by the device is
// counted; server mode shows listening and the devices connected; a failed listen
// is reported as such, and leaves the link stopped; an address that is not four
// dotted decimal parts fails the start, naming the text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/common/tcp_socket.h"
#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {
namespace {

// Covers the link status record along four paths: a refused connect, an address that cannot be
// used, two devices coming and going, and the final reset. Each test opens a device under its own
// index, drives it through the exported calls and reads the record back with Status. The server
// test plays both devices itself with plain sockets from ConnectTo, which hands back a closed
// socket on failure, so callers check IsValid first.
TcpSocket ConnectTo(std::uint16_t port) {
    TcpSocket socket;
    if (socket.Create() != 0 || socket.Connect(LOOPBACK, port) != 0) socket.Close();
    return socket;
}

LinkStatus Status(const OpenDevice& device) {
    LinkStatus status;
    // EXPECT_EQ does not leave the function, so a refused query still returns this record, and
    // zeroing it gives the caller's comparisons defined values.
    std::memset(&status, 0, sizeof status);
    EXPECT_EQ(VCI_GetReference(device.type, device.index, 0, CANWIRE_REF_LINK_STATUS, &status), 1u);
    return status;
}

TEST(LinkStatusE2e, StartToAClosedPortSaysRefusedWithThePeer) {
    OpenDevice device(TYPE_2CH, 70);
    const std::uint16_t port = PickFreePort();
    ConfigureClient(device, LOOPBACK, port);
    EXPECT_EQ(VCI_StartCAN(device.type, device.index, 0), 0u);
    // One snapshot serves all the checks below, so the fields compared belong to the same query.
    const LinkStatus status = Status(device);
    EXPECT_EQ(status.state, static_cast<std::uint32_t>(CANWIRE_LINK_STOPPED));
    EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(CANWIRE_LINK_REFUSED));
    EXPECT_EQ(std::string(status.reason), "connection refused by 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status.connectionsMade, 0u);
    EXPECT_GT(status.lastChangeUs, 0u);
}

// Only four dotted decimal parts 0..255 are an address: every other text fails the
// start at once, naming the text, and connects nowhere (the classic parser would
// take "1.2.3" as 1.2.0.3 and "127.1" as 127.0.0.1).
TEST(LinkStatusE2e, AnAddressThatIsNotFourDecimalPartsFailsTheStartNamingTheText) {
    struct Case {
        std::string address;
        std::string reason;
    };
    const Case cases[] = {
        {"not-an-address", "bad address 'not-an-address'"},
        {"", "bad address ''"},
        {"1.2.3", "bad address '1.2.3'"},
        {"127.1", "bad address '127.1'"},
        {"0x7f.0.0.1", "bad address '0x7f.0.0.1'"},
        {"010.0.0.1", "bad address '010.0.0.1'"},
        {"127.0.0.1 ", "bad address '127.0.0.1 '"},
        {" 127.0.0.1", "bad address ' 127.0.0.1'"},
        {"127.0.0.1\n", "bad address '127.0.0.1\\x0A'"},
        {"256.0.0.1", "bad address '256.0.0.1'"},
        {"1.2.3.4.5", "bad address '1.2.3.4.5'"},
        {"localhost", "bad address 'localhost'"},
        {"255.255.255.255", "bad address '255.255.255.255'"},
        {"a.very.long.name.that.is.no.address.at.all.example.org",
         "bad address 'a.very.long.name.that.is.no.address.at.all.e...'"},
    };
    OpenDevice device(TYPE_2CH, 71);
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.address + "'");
        ConfigureClient(device, c.address, 4001);
        EXPECT_EQ(VCI_StartCAN(device.type, device.index, 0), 0u);
        const LinkStatus status = Status(device);
        EXPECT_EQ(status.state, static_cast<std::uint32_t>(CANWIRE_LINK_STOPPED));
        EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(CANWIRE_LINK_BAD_ADDRESS));
        EXPECT_EQ(std::string(status.reason), c.reason);
        EXPECT_EQ(status.connectionsMade, 0u);
        // The kept transport carries the bad text: a reset discards it for the next case.
        EXPECT_EQ(VCI_ResetCAN(device.type, device.index, 0), 1u);
    }
    // The dotted form itself connects.
    sim::DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    ConfigureClient(device, LOOPBACK, listener.Port());
    EXPECT_EQ(VCI_StartCAN(device.type, device.index, 0), 1u);
    EXPECT_EQ(Status(device).state, static_cast<std::uint32_t>(CANWIRE_LINK_CONNECTED));
}

// A server that cannot listen (another program holds the port) fails its start and
// leaves the link stopped with the reason; once the port is free the kept transport
// starts.
TEST(LinkStatusE2e, AServerStartOnAPortHeldElsewhereLeavesTheLinkStoppedWithTheReason) {
    sim::DeviceListener holder;
    ASSERT_TRUE(holder.Listen(0, "0.0.0.0"));
    const std::uint16_t port = holder.Port();
    OpenDevice device(TYPE_2CH, 73);
    SetU32(device, CANWIRE_REF_WORK_MODE, 1);
    SetU32(device, CANWIRE_REF_LOCAL_PORT, port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(VCI_StartCAN(device.type, device.index, 0), 0u);
        const LinkStatus status = Status(device);
        EXPECT_EQ(status.state, static_cast<std::uint32_t>(CANWIRE_LINK_STOPPED));
        EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(CANWIRE_LINK_LISTEN_FAILED));
        EXPECT_EQ(std::string(status.reason), "cannot listen on port " + std::to_string(port));
    }
    holder.Shutdown();
    EXPECT_TRUE(Eventually([&] { return VCI_StartCAN(device.type, device.index, 0) == 1; }, Millis(5000)));
    EXPECT_EQ(Status(device).state, static_cast<std::uint32_t>(CANWIRE_LINK_CONNECTED));
}

TEST(LinkStatusE2e, ServerModeShowsListeningAndTheDevicesConnected) {
    OpenDevice device(TYPE_2CH, 72);
    const std::uint16_t port = StartServer(device, 0);
    ASSERT_NE(port, 0);
    // A listening server already counts as connected, before a device has joined.
    EXPECT_EQ(Status(device).state, static_cast<std::uint32_t>(CANWIRE_LINK_CONNECTED));
    TcpSocket first = ConnectTo(port);
    TcpSocket second = ConnectTo(port);
    ASSERT_TRUE(first.IsValid());
    ASSERT_TRUE(second.IsValid());
    // The kernel can complete a connect before the library has accepted it, so the count is polled
    // rather than read once.
    EXPECT_TRUE(Eventually([&] { return Status(device).devicesConnected == 2; }, Millis(3000)));
    EXPECT_EQ(Status(device).connectionsMade, 2u);
    first.Close();
    EXPECT_TRUE(Eventually([&] { return Status(device).devicesConnected == 1; }, Millis(3000)));
    const LinkStatus status = Status(device);
    EXPECT_EQ(status.connectionsLost, 1u);
    EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(CANWIRE_LINK_CLOSED));
    // rfind with position 0 matches only at the start, which leaves out the port, here the one the
    // system gave the first socket.
    EXPECT_EQ(std::string(status.reason).rfind("connection closed by 127.0.0.1:", 0), 0u) << status.reason;
    EXPECT_EQ(VCI_ResetCAN(device.type, device.index, 0), 1u);
    EXPECT_EQ(Status(device).state, static_cast<std::uint32_t>(CANWIRE_LINK_STOPPED));
    EXPECT_EQ(Status(device).devicesConnected, 0u);
}

}  // namespace
}  // namespace canwire::internal::e2e
