// Fault scenarios of server mode, through the VCI_ exports only: bytes a departed
// peer leaves behind when its source port comes back, one device that stops
// reading among others, more than 64 devices, and thousands of short connections.
// Threading: test thread and the simulator's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/fault_support.h"
#include "tests/e2e/process_stats.h"
#include "protocol/packet.h"
#include "tools/simdevice/sim_connection.h"

namespace canwire::internal::e2e {
namespace {

using sim::Behaviour;
using sim::CloseKind;
using sim::DeviceConnection;
using sim::ReadPace;

std::uint32_t PeerCount(const OpenDevice& device) { return GetU32(device, CANWIRE_REF_PEER_COUNT); }

std::vector<CanFrame> Numbered(std::uint32_t first, std::uint32_t count) {
    std::vector<CanFrame> frames;
    for (std::uint32_t n = first; n < first + count; ++n) frames.push_back(NumberedFrame(n));
    return frames;
}

// A device leaves in the middle of a packet and connects again from the same
// source port (same address, same port: the same key as before); its 20 new
// frames must all arrive, alone. The leftover header's checksum is right for the
// first bytes of the new connection, so kept bytes would make a phantom frame of
// them (its id the new frames' time stamp, 0x01020304).
TEST(ServerFaults, LeftoverBytesDieWithThePeer) {
    Bytes next;
    for (const CanFrame& frame : Numbered(0, 20)) {
        const Bytes packet = sim::CanPacket(0, frame, 0x01020304);
        next.insert(next.end(), packet.begin(), packet.end());
    }
    const Bytes cutFrame = sim::CanPacket(0, NumberedFrame(0x7777), 0);
    struct Case {
        const char* name;
        Bytes leftover;
        CloseKind kind;
    };
    const Case cases[] = {
        {"CAN header joining the next bytes, orderly close", sim::HeaderJoining(PT_CAN, 20, next),
         CloseKind::Orderly},
        {"CAN header joining the next bytes, reset", sim::HeaderJoining(PT_CAN, 20, next), CloseKind::Reset},
        {"CAN packet cut after 10 bytes, reset", Bytes(cutFrame.begin(), cutFrame.begin() + 10), CloseKind::Reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Mode::Server, TYPE_2CH);
        ASSERT_TRUE(rig.Start({0}));
        const std::uint16_t sourcePort = PickFreePort();
        auto first = rig.Link(0, 5s, sourcePort);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->CloseMidPacket(c.leftover, c.leftover.size(), c.kind));
        ASSERT_TRUE(Eventually([&] { return PeerCount(rig.device) == 0; }, 5s)) << "the peer was never dropped";

        auto second = rig.Link(1, 10s, sourcePort);
        ASSERT_TRUE(second) << "could not connect from port " << sourcePort << " again";
        ASSERT_EQ(second->LocalPort(), sourcePort);
        ASSERT_TRUE(second->SendRaw(next));
        const std::vector<CanFrame> got = ReceiveFrames(rig.device, 0, 20, 3s);
        std::vector<std::uint32_t> ids;
        for (const CanFrame& frame : got) ids.push_back(frame.id);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n = 0; n < 20; ++n) expected.push_back(n);
        EXPECT_EQ(ids, expected);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(VCI_GetReceiveNum(rig.device.type, rig.device.index, 0), 0u) << "a phantom frame";
    }
}

// Device A stops reading while one host thread transmits all along (a batch a
// millisecond, which B and C take at ease). Once A's buffers are full, B's frames,
// a new device C and the host's transmits must not wait behind A: no VCI_Transmit
// waits for A (what A cannot take is lost for A alone, and counted), B's and C's
// frames reach the host at once, C gets transmitted frames at once, B receives
// every frame reported sent, A is given up once its buffer made no progress (or at
// its link timeout), and teardown is prompt.
TEST(ServerFaults, OneStalledDeviceStallsNobodyElse) {
    Rig rig(Mode::Server, TYPE_2CH);
    Behaviour lean;
    lean.keepRecords = false;
    ASSERT_TRUE(rig.Start({0, 1}, lean));
    auto stalled = rig.Link(0);
    ASSERT_TRUE(stalled);
    stalled->SetPace(ReadPace{false});
    auto healthy = rig.Link(1);
    ASSERT_TRUE(healthy);

    std::atomic<bool> stop{false};
    std::uint32_t reported = 0;
    std::int64_t slowestMs = 0;
    int slowCalls = 0;  // calls that took long: none may wait for A
    std::thread host([&] {
        NumberedSender sender(rig.device.type, rig.device.index, 0);
        while (!stop) {
            const auto at = SteadyClock::now();
            const std::uint32_t sent = sender.Send(FRAMES_PER_WRITE);
            const std::int64_t ms = MillisSince(at);
            slowestMs = std::max(slowestMs, ms);
            if (ms > 1000) {  // a call that only serves B takes milliseconds
                ++slowCalls;
            }
            std::this_thread::sleep_for(sent == 0 ? 10ms : 1ms);
        }
        reported = sender.Reported();
    });
    // A's buffers are full once frames are lost for it.
    auto framesLost = [&] {
        LinkStatus status{};
        VCI_GetReference(rig.device.type, rig.device.index, 0, CANWIRE_REF_LINK_STATUS, &status);
        return status.framesLost;
    };
    EXPECT_TRUE(Eventually([&] { return framesLost() > 0; }, 20s)) << "A's buffers never filled";

    ASSERT_TRUE(healthy->SendFrames(0, Numbered(0x100000, 300)));
    const std::vector<CanFrame> fromB = ReceiveFrames(rig.device, 0, 300, 3s);
    EXPECT_EQ(fromB.size(), 300u) << "B's frames waited behind A";

    auto late = DeviceConnection::Connect(LOOPBACK, rig.serverPort, lean);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->SendFrame(1, NumberedFrame(42)));
    EXPECT_EQ(ReceiveFrames(rig.device, 1, 1, 3s).size(), 1u) << "a new device was not served";
    // Host frames reach it from the next call on.
    EXPECT_TRUE(late->Received().WaitForFrames(1, 8s)) << "a new device got no transmitted frame";

    // A is given up (B and C stay), and the host goes on transmitting after that.
    EXPECT_TRUE(Eventually([&] { return GetU32(rig.device, CANWIRE_REF_PEER_COUNT) == 2; }, 15s))
        << "A was never given up";
    std::this_thread::sleep_for(1500ms);
    stop = true;
    host.join();
    EXPECT_EQ(slowCalls, 0) << "slowest VCI_Transmit " << slowestMs << " ms";
    EXPECT_LT(slowestMs, 3000);
    EXPECT_TRUE(ReceivedExactly({healthy}, 0, reported, 10s));

    EXPECT_TRUE(ResetsWithin(rig.device, {1, 0}, 1s));
    EXPECT_TRUE(ClosesWithin(rig.device, 1s));
}

// 200 devices: every one is read and written, and when 136 of them close, the
// library notices each one (count and sockets) within a second or so. Teardown
// with the other 64 still connected is prompt.
TEST(ServerFaults, ServesEveryDeviceAndNoticesEachClose) {
    constexpr std::uint32_t DEVICES = 200;
    constexpr std::uint32_t KEPT = 64;
    Rig rig(Mode::Server, TYPE_2CH);
    ASSERT_TRUE(rig.Start({0}));
    Behaviour lean;
    lean.keepRecords = false;
    std::vector<std::unique_ptr<DeviceConnection>> devices;
    for (std::uint32_t i = 0; i < DEVICES; ++i) {
        devices.push_back(DeviceConnection::Connect(LOOPBACK, rig.serverPort, lean));
        ASSERT_TRUE(devices.back()) << "device " << i;
    }
    ASSERT_TRUE(Eventually([&] { return PeerCount(rig.device) == DEVICES; }, 10s)) << PeerCount(rig.device);

    for (std::uint32_t i = 0; i < DEVICES; ++i) ASSERT_TRUE(devices[i]->SendFrame(0, NumberedFrame(i)));
    std::vector<CanFrame> got = ReceiveFrames(rig.device, 0, DEVICES, 10s);
    std::vector<std::uint32_t> ids;
    for (const CanFrame& frame : got) ids.push_back(frame.id);
    std::sort(ids.begin(), ids.end());
    std::vector<std::uint32_t> all(DEVICES);
    for (std::uint32_t i = 0; i < DEVICES; ++i) all[i] = i;
    EXPECT_EQ(ids, all) << got.size() << " of " << DEVICES << " devices were read";

    const CanFrame broadcast = NumberedFrame(7);
    ASSERT_EQ(VCI_Transmit(rig.device.type, rig.device.index, 0, &broadcast, 1), 1u);
    std::uint32_t reached = 0;
    for (const auto& device : devices) reached += device->Received().WaitForFrames(1, 5s) ? 1u : 0u;
    EXPECT_EQ(reached, DEVICES);

    const int descriptorsBefore = OpenDescriptorCount();
    const auto closedAt = SteadyClock::now();
    for (std::uint32_t i = KEPT; i < DEVICES; ++i) devices[i]->Close();
    EXPECT_TRUE(Eventually([&] { return PeerCount(rig.device) == KEPT; }, 3s))
        << PeerCount(rig.device) << " peers counted " << MillisSince(closedAt) << " ms after the closes";
    if (descriptorsBefore >= 0) {
        // Both ends of each closed connection are in this process.
        const int expected = descriptorsBefore - 2 * static_cast<int>(DEVICES - KEPT);
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() == expected; }, 3s))
            << OpenDescriptorCount() << " descriptors open, " << expected << " expected";
    }

    EXPECT_TRUE(ResetsWithin(rig.device, {0}, 1s)) << "with 64 peers";
    EXPECT_TRUE(ClosesWithin(rig.device, 1s));
}

// Thousands of devices connect, send one frame and half a packet, and leave. What
// the library keeps for a peer must go with it: after 3,000 more connections the
// heap holds no more than it did after the first 500, and every frame arrived.
TEST(ServerFaults, DepartedPeersLeaveNothingBehind) {
    if (HeapBytesInUse() < 0) GTEST_SKIP() << "the heap in use cannot be read here";
    constexpr std::uint32_t WARM_UP = 500;
    constexpr std::uint32_t MEASURED = 3000;
    constexpr std::uint32_t BATCH = 50;
    Rig rig(Mode::Server, TYPE_2CH);
    ASSERT_TRUE(rig.Start({0}));
    std::vector<bool> seen(WARM_UP + MEASURED, false);
    std::uint32_t next = 0;
    std::uint32_t received = 0;
    std::vector<CanFrame> buffer(BATCH);
    const auto churn = [&](std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            Bytes bytes = sim::CanPacket(0, NumberedFrame(next++), 0);
            const Bytes half = sim::CanPacket(0, NumberedFrame(0x7777), 0);
            bytes.insert(bytes.end(), half.begin(), half.begin() + 12);
            TcpSocket socket;
            ASSERT_EQ(socket.Create(), 0);
            ASSERT_EQ(socket.Connect(LOOPBACK, rig.serverPort), 0) << "connection " << next;
            ASSERT_EQ(socket.Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())),
                      static_cast<int>(bytes.size()));
            socket.Close();
            if (next % BATCH != 0) continue;
            // Keep the queue short, so that its own storage does not grow.
            const auto deadline = SteadyClock::now() + 5s;
            while (received < next && SteadyClock::now() < deadline) {
                const std::uint32_t n = VCI_Receive(rig.device.type, rig.device.index, 0, buffer.data(), BATCH, 100);
                for (std::uint32_t k = 0; k < n; ++k) {
                    if (buffer[k].id < seen.size() && !seen[buffer[k].id]) {
                        seen[buffer[k].id] = true;
                        ++received;
                    }
                }
            }
            ASSERT_EQ(received, next) << "frames lost by connection " << next;
        }
    };
    ASSERT_NO_FATAL_FAILURE(churn(WARM_UP));
    ASSERT_TRUE(Eventually([&] { return PeerCount(rig.device) == 0; }, 5s));
    const std::int64_t before = HeapBytesInUse();
    ASSERT_NO_FATAL_FAILURE(churn(MEASURED));
    ASSERT_TRUE(Eventually([&] { return PeerCount(rig.device) == 0; }, 5s));
    const std::int64_t growth = HeapBytesInUse() - before;
    EXPECT_EQ(VCI_GetReceiveNum(rig.device.type, rig.device.index, 0), 0u) << "a phantom frame";
    // A few bytes a connection would already be 3,000 times that.
    EXPECT_LT(growth, 64 * 1024) << growth << " bytes kept after " << MEASURED << " connections came and went ("
                                 << growth / MEASURED << " each)";
}

}  // namespace
}  // namespace canwire::internal::e2e
