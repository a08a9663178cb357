// End to end in client mode: the library connects to the simulated device. The
// typical sequence, the transmit path (packet bytes, batching, a vanished device),
// the receive path (order per channel, error events, markers, reports, the
// receive wait) and reconnection after the device drops.
// Threading: test thread; the simulator and the library run their own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {
namespace {

using sim::AcceptMode;
using sim::DeviceConnection;
using sim::DeviceListener;
using sim::MakeFrame;

// A device listening on loopback and an open library device configured for it and
// started on the given channels, with the accepted connection at hand.
class ClientModeTest : public ::testing::Test {
protected:
    void Connect(std::uint32_t type, const std::vector<std::uint32_t>& channels) {
        ASSERT_TRUE(listener.Listen());
        device = std::make_unique<OpenDevice>(type, 0);
        ASSERT_EQ(device->opened, 1u);
        ConfigureClient(*device, LOOPBACK, listener.Port());
        for (std::uint32_t channel : channels) ASSERT_EQ(VCI_StartCAN(type, 0, channel), 1u) << channel;
        link = listener.WaitForConnection(0, 5s);
        ASSERT_TRUE(link) << "the library did not connect";
    }
    std::uint32_t Type() const { return device->type; }

    DeviceListener listener;
    std::unique_ptr<OpenDevice> device;
    std::shared_ptr<DeviceConnection> link;
};

TEST_F(ClientModeTest, TypicalSequence) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    EXPECT_EQ(VCI_InitCAN(TYPE_2CH, 0), 1u);

    const CanFrame tx[3] = {MakeFrame(0x100, {0x01}), MakeFrame(0x101, {0x02, 0x03}),
                            MakeFrame(0x1ABCDEF, {0x04, 0x05, 0x06}, true)};
    EXPECT_EQ(VCI_Transmit(TYPE_2CH, 0, 0, tx, 3), 3u);
    ASSERT_TRUE(link->Received().WaitForFrames(3, 5s));
    const auto sent = link->Received().Frames();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].id, tx[i].id);
        EXPECT_EQ(sent[i].channel, 0);
        EXPECT_EQ(sent[i].length, tx[i].length);
        EXPECT_TRUE(std::equal(sent[i].data.begin(), sent[i].data.end(), tx[i].data));
    }

    ASSERT_TRUE(link->SendFrames(0, {MakeFrame(0x200, {0xA0}), MakeFrame(0x201, {0xA1}),
                                     MakeFrame(0x202, {0xA2}), MakeFrame(0x203, {0xA3})}, 77));
    CanFrame rx[4] = {};
    EXPECT_EQ(VCI_Receive(TYPE_2CH, 0, 0, rx, 4, 5000), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rx[i].id, 0x200 + i);
        EXPECT_EQ(rx[i].data[0], 0xA0 + i);
        EXPECT_EQ(rx[i].sendMode, 255);
        EXPECT_EQ(rx[i].timestamp, 77u);
        EXPECT_EQ(rx[i].hasTimestamp, 1);
    }

    EXPECT_EQ(VCI_ResetCAN(TYPE_2CH, 0, 0), 1u);
    EXPECT_TRUE(link->Received().WaitForClosed(5s));
    EXPECT_TRUE(link->Received().ClosedByPeer());
    EXPECT_EQ(device->Close(), 1u);
}

// Each case is one VCI_Transmit of one frame, and the device decodes it as the
// frame the host passed, on the channel the host named (a 2-channel device's
// channel 5 included: the transmit path checks none), with the library's own time
// stamp in place of the one the host left in the record. The bit rules of each
// field are the codec tables' matter.
TEST_F(ClientModeTest, TransmittedFramesArriveAsTheHostPassedThem) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    struct Case {
        const char* name;
        std::uint32_t channel;
        CanFrame frame;
    };
    CanFrame stamped = MakeFrame(0x123, {0x11, 0x22});
    stamped.timestamp = 0xDEADBEEF;  // the library stamps the frame itself
    stamped.hasTimestamp = 1;
    const Case cases[] = {
        {"data frame with a host time stamp, channel 0", 0, stamped},
        {"remote extended frame, channel 1", 1, MakeFrame(0x1ABCDEF, {}, true, true)},
        {"eight data bytes, channel 0", 0, MakeFrame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"channel 5 of a 2-channel device", 5, MakeFrame(0x55, {0x55})},
    };
    for (const Case& c : cases) EXPECT_EQ(VCI_Transmit(TYPE_2CH, 0, c.channel, &c.frame, 1), 1u) << c.name;
    ASSERT_TRUE(link->Received().WaitForFrames(std::size(cases), 5s));
    const auto frames = link->Received().Frames();
    ASSERT_EQ(frames.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CanFrame& got = frames[i].frame;
        EXPECT_EQ(frames[i].channel, c.channel) << c.name;
        // Copies: the packed record's fields may not be bound to references.
        EXPECT_EQ(std::uint32_t{got.id}, std::uint32_t{c.frame.id}) << c.name;
        EXPECT_EQ(int{got.isRemote}, int{c.frame.isRemote}) << c.name;
        EXPECT_EQ(int{got.isExtended}, int{c.frame.isExtended}) << c.name;
        EXPECT_EQ(int{got.length}, int{c.frame.length}) << c.name;
        EXPECT_EQ(std::memcmp(got.data, c.frame.data, sizeof got.data), 0) << c.name;
        // Under a minute since the process's first transmit: not the host's stamp.
        EXPECT_LT(frames[i].timestamp, 600000u) << c.name;
    }
    // Time stamps count 100 us units of one process-wide clock: they never go back,
    // and a pause of 100 ms shows as at least 50 ms.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp);
    std::this_thread::sleep_for(100ms);
    const CanFrame later = MakeFrame(0x99, {});
    ASSERT_EQ(VCI_Transmit(TYPE_2CH, 0, 0, &later, 1), 1u);
    ASSERT_TRUE(link->Received().WaitForFrames(std::size(cases) + 1, 5s));
    const auto last = link->Received().Frames().back();
    EXPECT_GE(last.timestamp - frames.back().timestamp, 500u);
    EXPECT_LT(last.timestamp - frames.back().timestamp, 600000u);  // under a minute
}

TEST_F(ClientModeTest, SixtyOneFramesTravelAsTwoWrites) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_4CH, {0}));
    std::vector<CanFrame> tx;
    for (std::uint32_t i = 0; i < 61; ++i) tx.push_back(MakeFrame(i, {static_cast<std::uint8_t>(i)}));
    EXPECT_EQ(VCI_Transmit(TYPE_4CH, 0, 2, tx.data(), 61), 61u);
    ASSERT_TRUE(link->Received().WaitForFrames(61, 5s));
    const auto frames = link->Received().Frames();
    for (std::uint32_t i = 0; i < 61; ++i) {
        EXPECT_EQ(frames[i].id, i);
        EXPECT_EQ(frames[i].channel, 2);
    }
    // The library writes 60 packets (1440 bytes) and then 1 (24 bytes). TCP may
    // join the two writes into one read, but on loopback it does not cut inside a
    // write, so every read must end at 1440 or at 1464.
    std::vector<std::size_t> sizes;
    std::size_t end = 0;
    for (const auto& read : link->Received().Reads()) {
        sizes.push_back(read.bytes.size());
        end += read.bytes.size();
        EXPECT_TRUE(end == 1440 || end == 1464) << "a read ended at byte " << end;
    }
    EXPECT_EQ(end, 1464u);
    RecordProperty("read_sizes", ::testing::PrintToString(sizes));
    EXPECT_EQ(VCI_Transmit(TYPE_4CH, 0, 0, tx.data(), 0), 0u);
}

TEST_F(ClientModeTest, TransmitReportsNothingSentWhenNoDeviceIsThere) {
    {
        OpenDevice idle(TYPE_2CH, 1);
        const CanFrame frame = MakeFrame(0x1, {});
        EXPECT_EQ(VCI_Transmit(TYPE_2CH, 1, 0, &frame, 1), 0u) << "before any VCI_StartCAN";
    }
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    const CanFrame frame = MakeFrame(0x2, {});
    ASSERT_EQ(VCI_Transmit(TYPE_2CH, 0, 0, &frame, 1), 1u);
    // The device vanishes and refuses new connections: once the library has seen
    // the loss, a transmit hands nothing to the transport.
    listener.StopListening();
    link->Close();
    EXPECT_TRUE(Eventually([&] { return VCI_Transmit(TYPE_2CH, 0, 0, &frame, 1) == 0; }, 10s));
}

TEST_F(ClientModeTest, FramesKeepTheirOrderPerChannel) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_4CH, {0, 1, 3}));  // channel 2 stays stopped
    Bytes stream = sim::NoiseBytes(3, 11);
    std::vector<std::vector<std::uint32_t>> expected(4);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint32_t channel = i % 4;
        const std::uint32_t id = channel * 0x100 + i;
        expected[channel].push_back(id);
        const Bytes packet = sim::CanPacket(static_cast<std::uint8_t>(channel), MakeFrame(id, {1}), i + 1);
        stream.insert(stream.end(), packet.begin(), packet.end());
        if (i == 20) {  // noise and a frame for a channel the device does not have
            const Bytes noise = sim::NoiseBytes(9, 5);
            stream.insert(stream.end(), noise.begin(), noise.end());
            const Bytes outside = sim::CanPacket(4, MakeFrame(0x444, {}), 1);
            stream.insert(stream.end(), outside.begin(), outside.end());
        }
    }
    // Odd write sizes cut packets anywhere, so the library must reassemble them.
    ASSERT_TRUE(link->SendSplit(stream, {5, 30, 1, 2, 100, 17, 300}, 5ms));
    for (std::uint32_t channel : {0u, 1u, 3u}) {
        const auto got = ReceiveFrames(*device, channel, expected[channel].size(), 5s);
        std::vector<std::uint32_t> ids;
        for (const CanFrame& f : got) ids.push_back(f.id);
        EXPECT_EQ(ids, expected[channel]) << "channel " << channel;
    }
    EXPECT_EQ(VCI_GetReceiveNum(TYPE_4CH, 0, 2), 0u);
}

// A burst far larger than one read of the library: every frame arrives, in order.
TEST_F(ClientModeTest, BurstOfFramesArrivesCompleteAndInOrder) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {1}));
    constexpr std::uint32_t count = 5000;
    std::vector<CanFrame> burst;
    for (std::uint32_t i = 0; i < count; ++i) burst.push_back(MakeFrame(i, {static_cast<std::uint8_t>(i)}));
    ASSERT_TRUE(link->SendFrames(1, burst));
    const auto got = ReceiveFrames(*device, 1, count, 20s);
    ASSERT_EQ(got.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i].id, i) << "frame " << i;
    EXPECT_EQ(VCI_GetReceiveNum(TYPE_2CH, 0, 1), 0u);
}

TEST_F(ClientModeTest, ErrorEventsReachTheErrorQueueOnly) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0, 1}));
    struct Case {
        const char* name;
        sim::ErrorEvent event;
        Bytes record;  // what VCI_ReadErrInfo hands over; empty: no event queued
    };
    const Case cases[] = {
        {"E1/04 with data bytes", {0, 0xE1, 0x04, 0x7F, 0x80, 8}, {0x04, 0, 0, 0, 0xC8, 0x7F, 0x80, 0}},
        {"E1/02 on channel 1", {1, 0xE1, 0x02, 0, 0, 8}, {0x04, 0, 0, 0, 0xC1, 0, 0, 0}},
        {"E2 with length 4", {0, 0xE2, 0x00, 0x33, 0x44, 4}, {0x02, 0, 0, 0, 0, 0, 0, 0}},
        {"E1 detail 03", {0, 0xE1, 0x03, 0, 0, 8}, {}},
        {"length 2", {0, 0xE4, 0x00, 0, 0, 2}, {}},
        {"E6", {0, 0xE6, 0x00, 0, 0, 8}, {}},
        {"E4", {0, 0xE4, 0x00, 1, 2, 5}, {0x20, 0, 0, 0, 0, 1, 2, 0}},
    };
    for (const Case& c : cases) ASSERT_TRUE(link->SendError(c.event)) << c.name;
    // A frame behind the events on each channel: once it is queued, every event
    // before it has been handled.
    ASSERT_TRUE(link->SendFrame(0, MakeFrame(0x7E0, {})));
    ASSERT_TRUE(link->SendFrame(1, MakeFrame(0x7E1, {})));
    ASSERT_EQ(ReceiveFrames(*device, 0, 1, 5s).size(), 1u);
    ASSERT_EQ(ReceiveFrames(*device, 1, 1, 5s).size(), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(TYPE_2CH, 0, 0), 0u) << "an error packet became a frame";

    for (std::uint32_t channel : {0u, 1u}) {
        for (const Case& c : cases) {
            if (c.event.channel != channel || c.record.empty()) continue;
            ErrInfo info;
            std::memset(&info, 0xEE, sizeof(info));
            ASSERT_EQ(VCI_ReadErrInfo(TYPE_2CH, 0, channel, &info), 1u);
            EXPECT_EQ(Hex(RecordBytes(info)), Hex(c.record)) << c.name;
        }
        ErrInfo none;
        std::memset(&none, 0xEE, sizeof(none));
        EXPECT_EQ(VCI_ReadErrInfo(TYPE_2CH, 0, channel, &none), 1u);
        EXPECT_EQ(Hex(RecordBytes(none)), Hex(Bytes(8, 0))) << "channel " << channel << " had more events";
    }
}

TEST_F(ClientModeTest, MarkerReachesEveryStartedChannel) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_4CH, {0, 2}));
    ASSERT_TRUE(link->SendMarker());
    ASSERT_TRUE(link->SendFrame(0, MakeFrame(0x10, {})));
    ASSERT_TRUE(link->SendFrame(2, MakeFrame(0x12, {})));
    CanFrame marker{};
    marker.reserved[0] = 1;
    for (std::uint32_t channel : {0u, 2u}) {
        const auto got = ReceiveFrames(*device, channel, 2, 5s);
        ASSERT_EQ(got.size(), 2u) << "channel " << channel;
        EXPECT_EQ(Hex(RecordBytes(got[0])), Hex(RecordBytes(marker))) << "channel " << channel;
        EXPECT_EQ(got[1].id, 0x10 + channel);
    }
    EXPECT_EQ(VCI_GetReceiveNum(TYPE_4CH, 0, 1), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(TYPE_4CH, 0, 3), 0u);
}

TEST_F(ClientModeTest, ReportsAreCountedAndDrainedInArrivalOrder) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    std::vector<DeviceReport> sent;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        DeviceReport r{};
        r.dword0 = 0x01020300 + i;
        r.dword1 = 0xA0B0C0D0;
        r.dword2 = i;
        r.word0 = static_cast<std::uint16_t>(0x0102 * i);
        r.word5 = 0xFFFE;
        sent.push_back(r);
        ASSERT_TRUE(link->SendReport(r));
    }
    ASSERT_TRUE(Eventually([&] { return GetU32(*device, CANWIRE_REF_REPORT_COUNT) == 3; }, 5s));

    DeviceReport host[4];
    std::memset(host, 0xEE, sizeof(host));
    ReportBuffer buffer{host, 2, 0};
    EXPECT_EQ(VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_REPORTS, &buffer), 1u);
    EXPECT_EQ(Hex(RecordBytes(host[0])), Hex(RecordBytes(sent[0])));
    EXPECT_EQ(Hex(RecordBytes(host[1])), Hex(RecordBytes(sent[1])));
    EXPECT_EQ(Hex(RecordBytes(host[2])), Hex(Bytes(24, 0xEE))) << "more than count were written";
    EXPECT_EQ(GetU32(*device, CANWIRE_REF_REPORT_COUNT), 1u);

    buffer.count = 4;
    EXPECT_EQ(VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_REPORTS, &buffer), 1u);
    EXPECT_EQ(Hex(RecordBytes(host[0])), Hex(RecordBytes(sent[2])));
    EXPECT_EQ(GetU32(*device, CANWIRE_REF_REPORT_COUNT), 0u);

    std::memset(host, 0xEE, sizeof(host));
    EXPECT_EQ(VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_REPORTS, &buffer), 0u) << "empty queue";
    EXPECT_EQ(Hex(RecordBytes(host[0])), Hex(Bytes(24, 0xEE)));
}

TEST_F(ClientModeTest, ReceiveWaitEndsEarlyWhenEnoughFramesArrive) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    std::thread sender([this] {
        std::this_thread::sleep_for(300ms);
        link->SendFrames(0, {MakeFrame(1, {}), MakeFrame(2, {}), MakeFrame(3, {})});
    });
    CanFrame rx[3] = {};
    const auto start = SteadyClock::now();
    const std::uint32_t n = VCI_Receive(TYPE_2CH, 0, 0, rx, 3, 20000);
    const auto elapsed = SteadyClock::now() - start;
    sender.join();
    EXPECT_EQ(n, 3u);
    EXPECT_GE(elapsed, 250ms) << "returned before the frames were sent";
    EXPECT_LT(elapsed, 10s) << "waited out the whole 20 s";
    EXPECT_EQ(rx[2].id, 3u);
}

TEST_F(ClientModeTest, ReceiveWaitRunsOutWithWhatHasArrived) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    CanFrame rx[5];
    std::memset(rx, 0xEE, sizeof(rx));
    EXPECT_EQ(VCI_Receive(TYPE_2CH, 0, 0, rx, 5, 0), 0u);
    EXPECT_EQ(rx[0].id, 0xEEEEEEEEu) << "an empty receive without wait wrote the buffer";

    ASSERT_TRUE(link->SendFrames(0, {MakeFrame(1, {}), MakeFrame(2, {})}));
    ASSERT_TRUE(Eventually([&] { return VCI_GetReceiveNum(TYPE_2CH, 0, 0) == 2; }, 5s));
    const auto start = SteadyClock::now();
    EXPECT_EQ(VCI_Receive(TYPE_2CH, 0, 0, rx, 5, 300), 2u);
    const auto elapsed = SteadyClock::now() - start;
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(rx[0].id, 1u);
    EXPECT_EQ(rx[1].id, 2u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(Hex(RecordBytes(rx[i])), Hex(Bytes(24, 0))) << "record " << i;
}

// How the device goes away and comes back; the library must connect again by
// itself and frames must flow both ways on the new connection.
struct Outage {
    const char* name;
    bool refuse;  // true: not listening; false: accepting and closing at once
};
void PrintTo(const Outage& outage, std::ostream* os) { *os << outage.name; }

class ReconnectTest : public ClientModeTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(ReconnectTest, FramesFlowAgainAfterTheDeviceComesBack) {
    ASSERT_NO_FATAL_FAILURE(Connect(TYPE_2CH, {0}));
    ASSERT_TRUE(link->SendFrame(0, MakeFrame(0x1, {})));
    ASSERT_EQ(ReceiveFrames(*device, 0, 1, 5s).size(), 1u);

    if (GetParam().refuse) {
        listener.StopListening();
    } else {
        listener.SetAcceptMode(AcceptMode::CloseAtOnce);
    }
    link->Close();
    if (GetParam().refuse) {
        // A few refused attempts: each one ends in a new wait to reconnect.
        std::set<std::uint64_t> refusals;
        ASSERT_TRUE(Eventually([&] {
            LinkStatus status{};
            if (VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_LINK_STATUS, &status) == 1 &&
                status.state == CANWIRE_LINK_WAITING && status.lastError == CANWIRE_LINK_REFUSED)
                refusals.insert(status.lastChangeUs);
            return refusals.size() >= 3;
        }, 20s)) << refusals.size() << " refused attempts seen";
        ASSERT_TRUE(listener.ListenAgain());
    } else {
        // Each connection that ends at once is followed by the pause: the third
        // attempt comes two pauses after the close at the earliest, not at once.
        const auto start = SteadyClock::now();
        ASSERT_TRUE(Eventually([&] { return listener.RejectedCount() >= 3; }, 15s)) << "the library did not retry";
        EXPECT_GE(SteadyClock::now() - start, 2 * RETRY_PAUSE - 50ms) << "the library did not pause between attempts";
        listener.SetAcceptMode(AcceptMode::Keep);
    }
    auto again = listener.WaitForConnection(1, 10s);
    ASSERT_TRUE(again) << "the library did not reconnect";

    ASSERT_TRUE(again->SendFrames(0, {MakeFrame(0x2, {}), MakeFrame(0x3, {})}));
    const auto got = ReceiveFrames(*device, 0, 2, 5s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x2u);
    EXPECT_EQ(got[1].id, 0x3u);
    const CanFrame tx = MakeFrame(0x4, {});
    EXPECT_TRUE(Eventually([&] { return VCI_Transmit(TYPE_2CH, 0, 0, &tx, 1) == 1; }, 5s));
    EXPECT_TRUE(again->Received().WaitForFrames(1, 5s));
}

INSTANTIATE_TEST_SUITE_P(Outages, ReconnectTest,
                         ::testing::Values(Outage{"RefusedForAWhile", true}, Outage{"ClosedAtOnceForAWhile", false}),
                         [](const ::testing::TestParamInfo<Outage>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace canwire::internal::e2e
