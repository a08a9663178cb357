// Fault scenarios that apply to both modes, run once with the library as a client
// and once as a server, through the VCI_ exports only: concurrent transmits, a
// device that stops reading for longer than a write may wait, teardown with a
// blocked write, the close while the device still sends, and frames that arrive
// while VCI_StartCAN runs. Counts of frames reported sent and received are exact.
// Threading: test thread, host threads the tests start, and the simulator's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/process_stats.h"
#include "tools/simdevice/sim_connection.h"

namespace canwire::internal::e2e {
namespace {

using sim::Behaviour;
using sim::DeviceConnection;
using sim::ReadPace;

class Faults : public ::testing::TestWithParam<Mode> {};

// Four host threads transmit on four channels while the heartbeat runs (a little
// over one period), to a device that reads slowly so that writes keep waiting for
// buffer space. Every packet must reach the device whole: no stray byte, and on
// every channel each frame reported sent exactly once, in order.
TEST_P(Faults, ConcurrentTransmitsNeverTearAPacket) {
    Rig rig(GetParam(), TYPE_4CH);
    Behaviour slow;
    slow.pace = ReadPace{true, 2048, 1ms};
    slow.keepRecords = false;
    ASSERT_TRUE(rig.Start({0, 1, 2, 3}, slow));
    auto link = rig.Link(0);
    ASSERT_TRUE(link);

    std::atomic<bool> stop{false};
    std::array<std::uint32_t, 4> reported{};
    std::vector<std::thread> hosts;
    for (std::uint32_t channel = 0; channel < 4; ++channel) {
        hosts.emplace_back([&, channel] {
            NumberedSender sender(rig.device.type, rig.device.index, channel);
            // Varying sizes, so that writes of one and of several batches mix.
            for (std::uint32_t call = 0; !stop; ++call) sender.Send(1 + (call * 37 + channel * 11) % 150);
            reported[channel] = sender.Reported();
        });
    }
    std::this_thread::sleep_for(6s);
    stop = true;
    for (std::thread& host : hosts) host.join();

    link->SetPace({});
    for (std::uint8_t channel = 0; channel < 4; ++channel) {
        EXPECT_GT(reported[channel], 0u) << "channel " << int{channel};
        EXPECT_TRUE(ReceivedExactly(rig.Links(), channel, reported[channel], 20s)) << "channel " << int{channel};
    }
    EXPECT_GE(link->Received().HeartbeatCount(), 1u) << "no heartbeat ran beside the transmits";
}

// The device stops reading for longer than one write may wait (5 s), then reads
// again; one host thread transmits all along and sends again whatever a
// VCI_Transmit did not report sent. A write that fails part-way must not be
// followed by more bytes on that connection, and every frame reported sent must
// arrive: so the device sees no torn packet, no frame twice on one connection and
// none missing.
TEST_P(Faults, ShortWriteIsNeverReportedAsNothingWritten) {
    Rig rig(GetParam(), TYPE_2CH);
    Behaviour lean;
    lean.keepRecords = false;
    ASSERT_TRUE(rig.Start({0}, lean));
    auto first = rig.Link(0);
    ASSERT_TRUE(first);
    first->SetPace(ReadPace{false});

    std::atomic<bool> stop{false};
    std::uint32_t reported = 0;
    std::thread host([&] {
        NumberedSender sender(rig.device.type, rig.device.index, 0);
        while (!stop) {
            // Nothing was taken (no device, in server mode): wait a little.
            if (sender.Send(600) == 0) std::this_thread::sleep_for(10ms);
        }
        reported = sender.Reported();
    });
    std::this_thread::sleep_for(6500ms);
    first->SetPace({});
    // In server mode a device whose write failed is dropped; it connects again.
    if (rig.mode == Mode::Server && first->Received().WaitForClosed(1s)) {
        ASSERT_TRUE(rig.Link(1));
    }
    std::this_thread::sleep_for(1s);
    stop = true;
    host.join();

    EXPECT_GT(reported, 0u);
    // A device that stops reading for longer than the link timeout is given up:
    // what the kernel still held is lost, and counted.
    LinkStatus status{};
    ASSERT_EQ(VCI_GetReference(rig.device.type, rig.device.index, 0, CANWIRE_REF_LINK_STATUS, &status), 1u);
    if (!KernelHeldBytesCounted()) {
        std::printf("skipped: the exact count of lost frames, which this OS cannot tell\n");
        status.framesLost = 0xFFFFFFFFu;  // order, repeats and torn frames are still checked
    }
    EXPECT_TRUE(ReceivedExactly(rig.Links(), 0, reported, 20s, status.framesLost));
}

// A device that never reads. The host transmits batches until one comes back short
// (one write bound, 5 s, once the buffers are full), then single frames until one
// comes back unsent after waiting out another write bound: the heartbeat, due every
// 5 s, falls inside that wait and blocks on the full buffer as well (after the
// first wait alone its 5 bytes often still squeeze in). A library that gives up a
// connection whose write failed part-way fills a fresh one first (in server mode
// the device connects again). Resetting the last channel and closing must not
// wait for the blocked write. About 10 s. In server mode no write waits (what the
// device cannot take waits in its send buffer, or is lost): there the teardown
// must not wait for the full buffer instead.
TEST_P(Faults, TeardownCutsABlockedWriteShort) {
    Rig rig(GetParam(), TYPE_2CH);
    Behaviour stalled;
    stalled.pace.reading = false;
    stalled.keepRecords = false;
    const auto start = SteadyClock::now();
    ASSERT_TRUE(rig.Start({0}, stalled));
    ASSERT_TRUE(rig.Link(0));

    NumberedSender sender(rig.device.type, rig.device.index, 0);
    // How long the test tries to reach each state: each attempt may cost a write
    // bound (5 s), and under wine on a loaded machine a few attempts may be needed.
    bool full = false;
    while (!full && SteadyClock::now() - start < 45s) full = sender.Send(FRAMES_PER_WRITE) < FRAMES_PER_WRITE;
    ASSERT_TRUE(full) << "the buffers never filled";
    bool waitedOut = rig.mode == Mode::Server;
    while (!waitedOut && SteadyClock::now() - start < 80s) {
        const auto at = SteadyClock::now();
        if (sender.Send(1) == 1) continue;
        waitedOut = SteadyClock::now() - at > 1s;
        if (waitedOut) break;
        // Unsent at once: no connection right now.
        if (rig.mode == Mode::Server && GetU32(rig.device, CANWIRE_REF_PEER_COUNT) == 0) {
            ASSERT_TRUE(rig.Link(rig.Links().size()));
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waitedOut) << "no write waited for the full buffers";

    EXPECT_TRUE(ResetsWithin(rig.device, {0}, 1s)) << MillisSince(start) << " ms after the start";
    EXPECT_TRUE(ClosesWithin(rig.device, 1s));
}

// The device echoes every frame and floods frames of its own while the host
// transmits 300,000 frames and then resets at once: every frame reported sent must
// reach the device before the connection ends. The device reads 8 MiB a second
// (by the clock, whatever its sleeps last) and the host keeps up to 12,500 frames
// on their way, so that a backlog of 300 KB is still travelling at the reset, which
// the device takes in under 40 ms: well within the library's drain bound (a quarter
// of a second), sanitizer builds, wine and a loaded machine included.
TEST_P(Faults, FramesReportedSentSurviveTheClose) {
    Rig rig(GetParam(), TYPE_2CH);
    Behaviour echoing;
    echoing.echo = true;
    echoing.keepRecords = false;
    echoing.pace.bytesPerSecond = 8 << 20;  // slower than the host writes: a backlog builds up
    ASSERT_TRUE(rig.Start({0}, echoing));
    auto link = rig.Link(0);
    ASSERT_TRUE(link);
    link->StartFlood(1, 0, 16, 1ms);

    constexpr std::uint32_t TOTAL = 300000;
    constexpr std::uint32_t BACKLOG = 12500;  // frames on their way at most: 300 KB
    NumberedSender sender(rig.device.type, rig.device.index, 0);
    const auto deadline = SteadyClock::now() + 30s;
    while (sender.Reported() < TOTAL && SteadyClock::now() < deadline) {
        if (sender.Reported() > link->Received().Tally(0).frames + BACKLOG) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (sender.Send(std::min<std::uint32_t>(1000, TOTAL - sender.Reported())) != 0) continue;
        // Server mode never waits for room: nothing taken means the device's send
        // buffer is full for now. Client mode: the connection is gone.
        if (rig.mode != Mode::Server) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sender.Reported(), TOTAL);
    EXPECT_EQ(VCI_ResetCAN(rig.device.type, rig.device.index, 0), 1u);
    ASSERT_TRUE(link->Received().WaitForClosed(10s));
    EXPECT_TRUE(ReceivedExactly({link}, 0, TOTAL, 1s));
    EXPECT_GT(link->EchoedBytes(), 0u);
}

// The device sends ten frames the moment the connection exists, so that they race
// the end of VCI_StartCAN; repeated start and reset cycles must keep every one.
TEST_P(Faults, FramesArrivingWhileStartRunsAreKept) {
    constexpr int CYCLES = 30;
    OpenDevice device(TYPE_2CH, 0);
    ASSERT_EQ(device.opened, 1u);
    Behaviour greeter;
    for (std::uint32_t n = 0; n < 10; ++n) {
        const Bytes packet = sim::CanPacket(0, NumberedFrame(n), 0);
        greeter.greeting.insert(greeter.greeting.end(), packet.begin(), packet.end());
    }
    sim::DeviceListener listener;
    if (GetParam() == Mode::Client) {
        listener.SetBehaviour(greeter);
        ASSERT_TRUE(listener.Listen());
        ConfigureClient(device, LOOPBACK, listener.Port());
    } else {
        SetU32(device, CANWIRE_REF_WORK_MODE, 1);
    }

    int cyclesWithLoss = 0;
    int cyclesRun = 0;
    std::vector<std::unique_ptr<DeviceConnection>> devices;  // server mode
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        std::thread connector;
        if (GetParam() == Mode::Server) {
            // A device that connects the moment the library listens.
            const std::uint16_t port = PickFreePort();
            ASSERT_NE(port, 0);
            SetU32(device, CANWIRE_REF_LOCAL_PORT, port);
            devices.emplace_back();
            connector = std::thread([&devices, &greeter, port] {
                const auto deadline = SteadyClock::now() + 3s;
                while (!devices.back() && SteadyClock::now() < deadline) {
                    devices.back() = DeviceConnection::Connect(LOOPBACK, port, greeter);
                }
            });
        }
        const bool started = VCI_StartCAN(device.type, device.index, 0) == 1;
        if (connector.joinable()) connector.join();
        if (!started) {
            VCI_ResetCAN(device.type, device.index, 0);  // a port taken meanwhile: next cycle
            continue;
        }
        ++cyclesRun;
        const std::vector<CanFrame> got = ReceiveFrames(device, 0, 10, 3s);
        bool whole = got.size() == 10;
        for (std::size_t n = 0; whole && n < got.size(); ++n) whole = got[n].id == n;
        if (!whole) ++cyclesWithLoss;
        EXPECT_EQ(VCI_ResetCAN(device.type, device.index, 0), 1u);
    }
    EXPECT_GE(cyclesRun, CYCLES - 5);
    EXPECT_EQ(cyclesWithLoss, 0) << "of " << cyclesRun << " cycles";
}

INSTANTIATE_TEST_SUITE_P(BothModes, Faults, ::testing::Values(Mode::Client, Mode::Server), ModeParamName);

}  // namespace
}  // namespace canwire::internal::e2e
