// Fault scenarios of client mode, through the VCI_ exports only: bytes a dropped
// connection leaves behind, a failed VCI_StartCAN followed by corrected settings, a
// device that accepts and drops every connection, and teardown while the device
// refuses, drops, resets or does not read.
// Threading: test thread and the simulator's threads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/fault_support.h"
#include "tools/simdevice/sim_connection.h"
#include "protocol/packet.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {
namespace {

using sim::AcceptMode;
using sim::Behaviour;
using sim::CloseKind;
using sim::DeviceConnection;
using sim::DeviceListener;

std::vector<CanFrame> Numbered(std::uint32_t count) {
    std::vector<CanFrame> frames;
    for (std::uint32_t n = 0; n < count; ++n) frames.push_back(NumberedFrame(n));
    return frames;
}

// The first connection ends in the middle of a packet; the next connection's 20
// frames (time stamp 0x01020304, so that a phantom frame made of their first bytes
// has an id of its own) must all arrive, alone, and nothing of the old bytes may
// count. Two of the leftovers are headers whose checksum is right for the bytes
// that follow on the next connection: kept, they would turn those bytes into a
// phantom frame or a serial text.
TEST(ClientFaults, LeftoverBytesDieWithTheConnection) {
    const std::vector<CanFrame> frames = Numbered(20);
    Bytes next;
    for (const CanFrame& frame : frames) {
        const Bytes packet = sim::CanPacket(0, frame, 0x01020304);
        next.insert(next.end(), packet.begin(), packet.end());
    }
    struct Case {
        const char* name;
        Bytes leftover;
        CloseKind kind;
    };
    const Bytes cutFrame = sim::CanPacket(0, NumberedFrame(0x7777), 0);
    const Bytes cutReport = sim::ReportPacket(DeviceReport{});
    const Case cases[] = {
        {"CAN header joining the next bytes", sim::HeaderJoining(PT_CAN, 20, next), CloseKind::Orderly},
        {"serial-text header joining the next bytes", sim::HeaderJoining(PT_SERIAL_TEXT, 32, next),
         CloseKind::Reset},
        {"CAN packet cut after 10 bytes", Bytes(cutFrame.begin(), cutFrame.begin() + 10), CloseKind::Reset},
        {"report cut after 12 bytes", Bytes(cutReport.begin(), cutReport.begin() + 12), CloseKind::Orderly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Mode::Client, TYPE_2CH);
        ASSERT_TRUE(rig.Start({0}));
        auto first = rig.Link(0);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->CloseMidPacket(c.leftover, c.leftover.size(), c.kind));
        auto second = rig.Link(1);
        ASSERT_TRUE(second) << "the library did not connect again";
        ASSERT_TRUE(second->SendRaw(next));

        const std::vector<CanFrame> got = ReceiveFrames(rig.device, 0, 20, 3s);
        std::vector<std::uint32_t> ids;
        for (const CanFrame& frame : got) ids.push_back(frame.id);
        std::vector<std::uint32_t> expected;
        for (const CanFrame& frame : frames) expected.push_back(frame.id);
        EXPECT_EQ(ids, expected);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(VCI_GetReceiveNum(rig.device.type, rig.device.index, 0), 0u) << "a phantom frame";
        const Bytes info = ReadBoardInfoBytes(rig.device);
        EXPECT_EQ(Hex(Bytes(info.begin() + 11, info.begin() + 31)), Hex(Bytes(20, 0))) << "a serial text appeared";
    }
}

// A VCI_StartCAN that failed keeps no settings: after the settings are corrected,
// the next start uses them. A retry with the same settings still works once the
// device is there.
TEST(ClientFaults, FailedStartThenCorrectedSettingsAreUsed) {
    struct Case {
        const char* name;
        // Sets up a start that fails; may use the listener (not yet listening).
        std::function<void(OpenDevice&, DeviceListener&)> wrong;
        // Corrects the settings (the listener listens by then); returns the port a
        // device connects to in server mode, or 0 when the library should connect
        // to the listener.
        std::function<std::uint16_t(OpenDevice&, DeviceListener&)> right;
    };
    TcpSocket taken;  // a port something else listens on
    ASSERT_EQ(taken.Create(), 0);
    ASSERT_EQ(taken.Bind(0, nullptr), 0);
    ASSERT_EQ(taken.Listen(1), 0);
    const std::uint16_t takenPort = taken.LocalPort();
    const Case cases[] = {
        {"client: port corrected",
         [](OpenDevice& d, DeviceListener&) { ConfigureClient(d, LOOPBACK, PickFreePort()); },
         [](OpenDevice& d, DeviceListener& l) {
             SetU32(d, CANWIRE_REF_REMOTE_PORT, l.Port());
             return std::uint16_t{0};
         }},
        {"client: address corrected",
         [](OpenDevice& d, DeviceListener& l) { ConfigureClient(d, "127.0.0.2", l.Port()); },
         [](OpenDevice& d, DeviceListener&) {
             SetText(d, CANWIRE_REF_REMOTE_IP, LOOPBACK);
             return std::uint16_t{0};
         }},
        {"client, then server mode",
         [](OpenDevice& d, DeviceListener&) { ConfigureClient(d, LOOPBACK, PickFreePort()); },
         [](OpenDevice& d, DeviceListener&) {
             const std::uint16_t port = PickFreePort();
             SetU32(d, CANWIRE_REF_WORK_MODE, 1);
             SetU32(d, CANWIRE_REF_LOCAL_PORT, port);
             return port;
         }},
        {"server: local port corrected",
         [takenPort](OpenDevice& d, DeviceListener&) {
             SetU32(d, CANWIRE_REF_WORK_MODE, 1);
             SetU32(d, CANWIRE_REF_LOCAL_PORT, takenPort);
         },
         [](OpenDevice& d, DeviceListener&) {
             const std::uint16_t port = PickFreePort();
             SetU32(d, CANWIRE_REF_LOCAL_PORT, port);
             return port;
         }},
        {"client: same settings, device there now",
         [](OpenDevice& d, DeviceListener& l) { ConfigureClient(d, LOOPBACK, l.Port()); },
         [](OpenDevice&, DeviceListener&) { return std::uint16_t{0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceListener listener;
        // Reserve a port for the listener, then stop listening so that it refuses.
        ASSERT_TRUE(listener.Listen());
        listener.StopListening();
        OpenDevice device(TYPE_2CH, 0);
        c.wrong(device, listener);
        ASSERT_EQ(VCI_StartCAN(device.type, device.index, 0), 0u) << "the wrong settings worked";
        ASSERT_TRUE(listener.ListenAgain());
        const std::uint16_t serverPort = c.right(device, listener);
        if (VCI_StartCAN(device.type, device.index, 0) != 1) {
            ADD_FAILURE() << "the corrected settings were not used";
            continue;
        }
        if (serverPort == 0) {
            EXPECT_TRUE(listener.WaitForConnection(0, 5s)) << "the library did not connect to the listener";
            EXPECT_EQ(GetU32(device, CANWIRE_REF_REMOTE_PORT), listener.Port());
        } else {
            auto link = DeviceConnection::Connect(LOOPBACK, serverPort);
            EXPECT_TRUE(link) << "the library does not listen on port " << serverPort;
            EXPECT_TRUE(Eventually([&] { return GetU32(device, CANWIRE_REF_PEER_COUNT) == 1; }, 5s));
        }
    }
    taken.Close();
}

// A device that accepts every connection and drops it at once: the library tries
// again about once a second, not hundreds of times, and connects as soon as the
// device keeps a connection. (The device keeps the first one, so that the start
// itself does not meet a reset.)
TEST(ClientFaults, AcceptAndDropGetsAboutOneAttemptASecond) {
    for (const AcceptMode mode : {AcceptMode::CloseAtOnce, AcceptMode::ResetAtOnce}) {
        SCOPED_TRACE(mode == AcceptMode::CloseAtOnce ? "closed at once" : "reset at once");
        DeviceListener listener;
        ASSERT_TRUE(listener.Listen());
        OpenDevice device(TYPE_2CH, 0);
        ConfigureClient(device, LOOPBACK, listener.Port());
        ASSERT_EQ(VCI_StartCAN(device.type, device.index, 0), 1u);
        auto first = listener.WaitForConnection(0, 5s);
        ASSERT_TRUE(first);
        listener.SetAcceptMode(mode);
        first->Close(mode == AcceptMode::CloseAtOnce ? CloseKind::Orderly : CloseKind::Reset);
        const auto start = SteadyClock::now();
        // Each attempt turned away is followed by the pause, so the third comes two
        // pauses after the close at the earliest, however slow the machine; without
        // the pause a loopback client makes hundreds a second.
        ASSERT_TRUE(Eventually([&] { return listener.RejectedCount() >= 3; }, 15s)) << "the library gave up";
        EXPECT_GE(SteadyClock::now() - start, 2 * RETRY_PAUSE - 50ms)
            << listener.RejectedCount() << " attempts in " << MillisSince(start) << " ms";

        listener.SetAcceptMode(AcceptMode::Keep);
        EXPECT_TRUE(listener.WaitForConnection(1, 5s)) << "no connection once the device kept one";
        EXPECT_TRUE(ResetsWithin(device, {0}, 1s));
    }
}

// Teardown returns within a second whatever the device is doing.
TEST(ClientFaults, TeardownIsPromptWhateverTheDeviceDoes) {
    struct Case {
        const char* name;
        std::function<void(DeviceListener&, DeviceConnection&)> fault;
    };
    const Case cases[] = {
        {"refuses every reconnection",
         [](DeviceListener& l, DeviceConnection& link) {
             l.StopListening();
             link.Close();
         }},
        {"refuses for a while",
         [](DeviceListener& l, DeviceConnection& link) {
             l.RefuseFor(10s);
             link.Close();
         }},
        {"accepts and drops every reconnection",
         [](DeviceListener& l, DeviceConnection& link) {
             l.SetAcceptMode(AcceptMode::CloseAtOnce);
             link.Close();
         }},
        {"resets", [](DeviceListener&, DeviceConnection& link) { link.Close(CloseKind::Reset); }},
        {"never reads", [](DeviceListener&, DeviceConnection& link) { link.SetPace({false}); }},
        {"floods", [](DeviceListener&, DeviceConnection& link) { link.StartFlood(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Mode::Client, TYPE_2CH);
        Behaviour lean;
        lean.keepRecords = false;
        ASSERT_TRUE(rig.Start({0, 1}, lean));
        auto link = rig.Link(0);
        ASSERT_TRUE(link);
        c.fault(rig.listener, *link);
        std::this_thread::sleep_for(1500ms);  // into the reconnection attempts
        NumberedSender(rig.device.type, rig.device.index, 0).Send(100);

        EXPECT_TRUE(ResetsWithin(rig.device, {1, 0}, 1s));
        ASSERT_EQ(VCI_StartCAN(rig.device.type, rig.device.index, 0), rig.listener.IsListening() ? 1u : 0u);
        EXPECT_TRUE(ClosesWithin(rig.device, 1s));
    }
}

}  // namespace
}  // namespace canwire::internal::e2e
