// The simulated device against itself over loopback: the listening role and the
// connecting role exchange packets, so that the e2e tests can trust what the
// simulator records before they use it against the library.
// Threading: test thread plus the simulator's own threads.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::sim {
namespace {

using namespace std::chrono_literals;

// Checks the simulator from the bytes up: first the packet builders against literal bytes, then
// what a receiving end records from a broken-up stream, then how the listener stops, resumes and
// turns connections away. The later tests hold both ends of a TCP connection, one from
// DeviceConnection::Connect and the other from the listener by its number, counted from 0. What
// has arrived is read through Received() after a bounded wait, because the reading happens on
// other threads.
TEST(SimDevice, MarkerAndWorkedExampleBytes) {
    EXPECT_EQ(MarkerPacket(), (Bytes{0xAA, 0x05, 0xAF, 0x00}));
    // The id 0x123 shows up as 00 00 01 23, and the two data bytes are filled up with zeros to
    // eight.
    const Bytes expected{0xAA, 0x01, 0xAC, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23,
                         0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(CanPacket(0, MakeFrame(0x123, {0x11, 0x22}), 0), expected);
    // 0xAA opens both packets above, so noise without it cannot look like the start of a packet.
    for (std::uint8_t byte : NoiseBytes(4096, 7)) ASSERT_NE(byte, 0xAA);
}

TEST(SimDevice, RecordsPacketsAcrossSplitWritesAndNoise) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    ASSERT_NE(listener.Port(), 0);
    auto device = DeviceConnection::Connect("127.0.0.1", listener.Port());
    ASSERT_TRUE(device);
    auto peer = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->PeerPort(), device->LocalPort());

    Bytes stream = NoiseBytes(5, 3);
    const Bytes frame = CanPacket(3, MakeFrame(0x1ABCDEF, {1, 2, 3}, true), 42);
    stream.insert(stream.end(), frame.begin(), frame.end());
    const Bytes heartbeat = MakePacket(0x03, {0x00});
    stream.insert(stream.end(), heartbeat.begin(), heartbeat.end());
    // With five noise bytes in front, a first piece of 7 bytes ends two bytes into the CAN packet,
    // so the receiver has to keep a partial packet between reads.
    ASSERT_TRUE(device->SendSplit(stream, {7, 3, 10}, 20ms));

    ASSERT_TRUE(peer->Received().WaitForPackets(2, 5s));
    // The heartbeat ends the stream, so once two packets are in, every byte has arrived; the count
    // includes the noise.
    EXPECT_EQ(peer->Received().ByteCount(), stream.size());
    const auto frames = peer->Received().Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, 3);
    EXPECT_EQ(frames[0].id, 0x1ABCDEFu);
    EXPECT_EQ(frames[0].flags, 0x40);  // extended
    EXPECT_EQ(frames[0].timestamp, 42u);
    EXPECT_EQ(frames[0].frame.length, 3);
    EXPECT_EQ(frames[0].packet, frame);
    EXPECT_EQ(peer->Received().HeartbeatCount(), 1u);
    // Paused writes arrive as separate reads on loopback.
    EXPECT_GE(peer->Received().Reads().size(), 2u);

    device->Close();
    EXPECT_TRUE(peer->Received().WaitForClosed(5s));
    EXPECT_TRUE(peer->Received().ClosedByPeer());
    EXPECT_FALSE(peer->SendMarker());
}

TEST(SimDevice, RefusesWhileNotListeningAndListensAgainOnTheSamePort) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    const std::uint16_t port = listener.Port();
    auto first = DeviceConnection::Connect("127.0.0.1", port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(listener.WaitForConnection(0, 5s));
    listener.Connection(0)->Close();  // the device drops its end first

    listener.StopListening();
    EXPECT_FALSE(DeviceConnection::Connect("127.0.0.1", port));
    ASSERT_TRUE(listener.ListenAgain());
    EXPECT_EQ(listener.Port(), port);
    auto second = DeviceConnection::Connect("127.0.0.1", port);
    ASSERT_TRUE(second);
    EXPECT_TRUE(listener.WaitForConnection(1, 5s));

    // The connect still succeeds in this mode and the close follows, so the attempt counts as
    // rejected and the connection count stays at 2.
    listener.SetAcceptMode(AcceptMode::CloseAtOnce);
    auto rejected = DeviceConnection::Connect("127.0.0.1", port);
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->Received().WaitForClosed(5s));
    EXPECT_EQ(listener.RejectedCount(), 1u);
    EXPECT_EQ(listener.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace canwire::sim
