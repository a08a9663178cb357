// The simulated device against itself over loopback: the listening role and the
// connecting role exchange packets, so that the e2e tests can trust what the
// simulator records, and the faults it plays, before they use it against the library.
// Threading: test thread plus the simulator's own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/bounded_wait.h"
#include "tests/support/process_counts.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimDevice, MarkerAndWorkedExampleBytes) {
    EXPECT_EQ(MarkerPacket(), (Bytes{0xAA, 0x05, 0xAF, 0x00}));
    const Bytes expected{0xAA, 0x01, 0xAC, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23,
                         0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(CanPacket(0, MakeFrame(0x123, {0x11, 0x22}), 0), expected);
    for (std::uint8_t byte : NoiseBytes(4096, 7)) ASSERT_NE(byte, 0xAA);
    EXPECT_EQ(HeaderJoining(0x01, 20, Bytes(24, 0)), (Bytes{0xAA, 0x01, 0xBF, 0x14}));
    SequenceTally tally;
    for (std::uint32_t id : {0u, 1u, 2u, 2u, 5u}) CountFrame(tally, id);
    EXPECT_EQ(tally.frames, 5u);
    EXPECT_EQ(tally.repeats, 1u);
    EXPECT_EQ(tally.jumps, 1u);
    EXPECT_EQ(tally.missing, 2u);
    EXPECT_EQ(tally.firstId, 0u);
    EXPECT_EQ(tally.highestId, 5u);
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
    ASSERT_TRUE(device->SendSplit(stream, {7, 3, 10}, 20ms));

    ASSERT_TRUE(peer->Received().WaitForPackets(2, 5s));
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

    listener.SetAcceptMode(AcceptMode::CloseAtOnce);
    auto rejected = DeviceConnection::Connect("127.0.0.1", port);
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->Received().WaitForClosed(5s));
    EXPECT_EQ(listener.RejectedCount(), 1u);
    EXPECT_EQ(listener.ConnectionCount(), 2u);
}

// A reset reaches the peer as a reset: its next write fails at once, where after
// an orderly close the first write is still taken.
TEST(SimDevice, ResetIsNotAnOrderlyClose) {
    for (const CloseKind kind : {CloseKind::Orderly, CloseKind::Reset}) {
        const bool reset = kind == CloseKind::Reset;
        internal::TcpSocket listening;
        ASSERT_EQ(listening.Create(), 0);
        ASSERT_EQ(listening.Bind(0, "127.0.0.1"), 0);
        ASSERT_EQ(listening.Listen(4), 0);
        auto device = DeviceConnection::Connect("127.0.0.1", listening.LocalPort());
        ASSERT_TRUE(device);
        internal::TcpSocket library;
        ASSERT_EQ(listening.Accept(library), 0);
        device->Close(kind);
        char byte = 0;
        EXPECT_EQ(library.Receive(&byte, 1), -1) << (reset ? "reset" : "orderly");
        const char data[4] = {1, 2, 3, 4};
        EXPECT_EQ(library.Send(data, 4), reset ? -1 : 4) << (reset ? "reset" : "orderly");
        library.Close();
        listening.Close();
    }
}

TEST(SimDevice, ReconnectsFromTheSamePortAndTearsAPacket) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    // A port that bind picked is free for both connections; one that connect picked
    // may be shared with another connection (to elsewhere) that a bind would meet.
    internal::TcpSocket probe;
    ASSERT_EQ(probe.Create(), 0);
    ASSERT_EQ(probe.Bind(0, "127.0.0.1"), 0);
    const std::uint16_t port = probe.LocalPort();
    probe.Close();
    auto first = DeviceConnection::Connect("127.0.0.1", listener.Port(), {}, port);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->LocalPort(), port);
    auto firstPeer = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(firstPeer);
    const Bytes frame = CanPacket(0, MakeFrame(0x42, {1}), 0);
    EXPECT_TRUE(first->CloseMidPacket(frame, 4, CloseKind::Reset, 50ms));
    EXPECT_TRUE(firstPeer->Received().WaitForClosed(5s));
    EXPECT_EQ(firstPeer->Received().ByteCount(), 4u);
    EXPECT_EQ(firstPeer->Received().StrayByteCount(), 0u) << "a packet cut short is still pending, not stray";

    auto second = DeviceConnection::Connect("127.0.0.1", listener.Port(), {}, port);
    ASSERT_TRUE(second) << "could not connect from port " << port << " again";
    EXPECT_EQ(second->LocalPort(), port);
    auto secondPeer = listener.WaitForConnection(1, 5s);
    ASSERT_TRUE(secondPeer);
    EXPECT_EQ(secondPeer->PeerPort(), port);
    // A torn packet followed by a whole one: the torn bytes are stray.
    Bytes torn = frame;
    torn.insert(torn.begin(), frame.begin(), frame.begin() + 10);
    ASSERT_TRUE(second->SendRaw(torn));
    ASSERT_TRUE(secondPeer->Received().WaitForFrames(1, 5s));
    EXPECT_EQ(secondPeer->Received().StrayByteCount(), 10u);
}

TEST(SimDevice, PaceEchoFloodAndGreeting) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    Behaviour stalled;
    stalled.pace.reading = false;
    stalled.greeting = MarkerPacket();
    listener.SetBehaviour(stalled);
    auto device = DeviceConnection::Connect("127.0.0.1", listener.Port());
    ASSERT_TRUE(device);
    auto peer = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(device->Received().WaitForPackets(1, 5s));
    EXPECT_EQ(device->Received().Packets()[0].bytes, MarkerPacket());

    // Not reading: nothing arrives; slow: reads of at most 100 bytes; then echo.
    std::vector<CanFrame> frames;
    for (std::uint32_t id = 0; id < 50; ++id) frames.push_back(MakeFrame(id, {static_cast<std::uint8_t>(id)}));
    ASSERT_TRUE(device->SendFrames(1, frames));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer->Received().ByteCount(), 0u);
    peer->SetPace({true, 100, 5ms});
    ASSERT_TRUE(peer->Received().WaitForFrames(50, 5s));
    for (const RawRead& read : peer->Received().Reads()) EXPECT_LE(read.bytes.size(), 100u);
    const SequenceTally tally = peer->Received().Tally(1);
    EXPECT_EQ(tally.frames, 50u);
    EXPECT_EQ(tally.repeats + tally.jumps, 0u);

    // A rate kept by the clock: 20,000 bytes at 50,000 a second take 0.4 s.
    peer->SetPace({true, 65536, Millis(0), 50000});
    const auto rated = std::chrono::steady_clock::now();
    const std::size_t before = peer->Received().ByteCount();
    ASSERT_TRUE(device->SendRaw(Bytes(20000, 0x11)));
    ASSERT_TRUE(peer->Received().WaitForBytes(before + 20000, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - rated, 250ms) << "the rate was not kept";
    peer->Received().Clear();

    peer->SetPace({});
    peer->SetEcho(true);
    ASSERT_TRUE(device->SendFrames(2, frames));
    ASSERT_TRUE(device->Received().WaitForFrames(50, 5s));
    EXPECT_EQ(device->Received().Tally(2).frames, 50u);
    // The echoing side counts a write once it returns, which may be after the other
    // side has read it.
    EXPECT_TRUE(internal::testsupport::Eventually([&] { return peer->EchoedBytes() == frames.size() * 24u; }, 5000ms))
        << peer->EchoedBytes() << " bytes echoed";

    // A flood numbers its frames: the receiver sees them in order, none missing.
    peer->SetEcho(false);
    device->Received().SetKeepRecords(false);
    peer->StartFlood(3, 1000, 8);
    ASSERT_TRUE(device->Received().WaitForFrames(50 + 5000, 10s));
    const std::uint64_t flooded = peer->StopFlood();
    ASSERT_TRUE(device->Received().WaitForFrames(50 + flooded, 5s));
    const SequenceTally flood = device->Received().Tally(3);
    EXPECT_EQ(flood.frames, flooded);
    EXPECT_EQ(flood.repeats + flood.jumps, 0u);
    EXPECT_EQ(device->Received().StrayByteCount(), 0u);
    EXPECT_EQ(device->Received().Frames().size(), 50u) << "records were kept after SetKeepRecords(false)";
}

// The reader waits for its socket and its wake-up only: a pace set while it does
// not read, or naps through a long pause, takes effect at once, and a Close cuts
// any wait short (the bounds here are far above the waits cut short).
TEST(SimDevice, PaceAndCloseReachAWaitingReaderAtOnce) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    Behaviour stalled;
    stalled.pace.reading = false;
    listener.SetBehaviour(stalled);
    auto device = DeviceConnection::Connect("127.0.0.1", listener.Port());
    ASSERT_TRUE(device);
    auto peer = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(peer);

    ASSERT_TRUE(device->SendMarker());
    peer->SetPace({true, 65536, 600s});  // reads once, then pauses for ten minutes
    ASSERT_TRUE(peer->Received().WaitForPackets(1, 5s));
    peer->SetPace({});  // ends the pause
    ASSERT_TRUE(device->SendMarker());
    EXPECT_TRUE(peer->Received().WaitForPackets(2, 5s)) << "the new pace waited for the old pause";

    peer->SetPace({true, 65536, 600s});
    ASSERT_TRUE(device->SendMarker());
    ASSERT_TRUE(peer->Received().WaitForPackets(3, 5s));
    const auto closing = std::chrono::steady_clock::now();
    peer->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 30s) << "Close waited for the pause";
    EXPECT_FALSE(peer->IsOpen());
    EXPECT_TRUE(device->Received().WaitForClosed(5s));
}

// However many connections a listener accepts and however many devices connect,
// the listener plays its connections on one loop thread and the connecting devices
// share another; a flood takes no thread of its own either.
TEST(SimDevice, ConnectionsShareTheLoopThreadOfTheirEngine) {
    const int before = internal::testsupport::ThreadCount();
    if (before < 0) GTEST_SKIP() << "this platform's threads cannot be counted";
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    constexpr std::size_t kDevices = 24;
    auto devices = ConnectDevices("127.0.0.1", listener.Port(), kDevices);
    ASSERT_EQ(devices.size(), kDevices);
    ASSERT_TRUE(listener.WaitForConnection(kDevices - 1, 5s));
    EXPECT_LE(internal::testsupport::ThreadCount(), before + 2);

    for (const auto& device : devices) ASSERT_TRUE(device->SendMarker());
    for (std::size_t i = 0; i < kDevices; ++i)
        EXPECT_TRUE(listener.Connection(i)->Received().WaitForPackets(1, 5s)) << "connection " << i;
    auto peer = listener.Connection(0);
    peer->StartFlood(0);
    ASSERT_TRUE(internal::testsupport::Eventually([&] { return peer->FloodFrames() >= 100; }, 5000ms));
    EXPECT_LE(internal::testsupport::ThreadCount(), before + 2);
    const std::uint64_t flooded = peer->StopFlood();
    EXPECT_GE(flooded, 100u);
}

TEST(SimDevice, RefuseForEndsByItself) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    listener.RefuseFor(300ms);
    EXPECT_FALSE(DeviceConnection::Connect("127.0.0.1", listener.Port()));
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        std::this_thread::sleep_for(20ms);
        connected = DeviceConnection::Connect("127.0.0.1", listener.Port()) != nullptr;
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(listener.IsListening());
}

}  // namespace
}  // namespace canwire::sim
