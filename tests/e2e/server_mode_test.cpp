// End to end in server mode: the library listens and simulated devices connect to
// it. The typical sequence with two devices, and the server references: peer
// count, peer info, dropping a peer, and reports from several peers.
// Threading: test thread; the simulator and the library run their own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"

namespace canwire::internal::e2e {
namespace {

using sim::DeviceConnection;
using sim::MakeFrame;

class ServerModeTest : public ::testing::Test {
protected:
    // Opens the device, starts it as a server on channel 0, and connects `count`
    // devices one after the other, so that the library's peer list holds them in
    // this order.
    void StartWithDevices(std::uint32_t type, std::size_t count) {
        device = std::make_unique<OpenDevice>(type, 0);
        ASSERT_EQ(device->opened, 1u);
        port = StartServer(*device, 0);
        ASSERT_NE(port, 0) << "no local port could be listened on";
        for (std::size_t i = 0; i < count; ++i) {
            auto link = DeviceConnection::Connect(LOOPBACK, port);
            ASSERT_TRUE(link) << "device " << i << " could not connect";
            links.push_back(std::move(link));
            ASSERT_TRUE(Eventually([&] { return PeerCount() == i + 1; }, 5s)) << "device " << i;
        }
    }
    std::uint32_t PeerCount() { return GetU32(*device, CANWIRE_REF_PEER_COUNT); }
    std::uint32_t PeerInfo(std::int32_t index, ClientInfo& info) {
        info.index = index;
        return VCI_GetReference(device->type, 0, 0, CANWIRE_REF_PEER_INFO, &info);
    }

    std::unique_ptr<OpenDevice> device;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<DeviceConnection>> links;
};

TEST_F(ServerModeTest, TypicalSequenceWithTwoDevices) {
    ASSERT_NO_FATAL_FAILURE(StartWithDevices(TYPE_4CH, 2));

    const CanFrame tx[2] = {MakeFrame(0x300, {0x30}), MakeFrame(0x301, {0x31})};
    EXPECT_EQ(VCI_Transmit(TYPE_4CH, 0, 1, tx, 2), 2u);
    for (auto& link : links) {
        ASSERT_TRUE(link->Received().WaitForFrames(2, 5s));
        const auto frames = link->Received().Frames();
        EXPECT_EQ(frames[0].id, 0x300u);
        EXPECT_EQ(frames[1].id, 0x301u);
        EXPECT_EQ(frames[1].channel, 1);
    }

    // Both devices send on channel 0; each device's frames keep their order.
    ASSERT_TRUE(links[0]->SendFrames(0, {MakeFrame(0xA0, {}), MakeFrame(0xA1, {}), MakeFrame(0xA2, {})}));
    ASSERT_TRUE(links[1]->SendFrames(0, {MakeFrame(0xB0, {}), MakeFrame(0xB1, {}), MakeFrame(0xB2, {})}));
    const auto got = ReceiveFrames(*device, 0, 6, 5s);
    ASSERT_EQ(got.size(), 6u);
    std::vector<std::uint32_t> fromA, fromB;
    for (const CanFrame& f : got) ((f.id & 0xF0) == 0xA0 ? fromA : fromB).push_back(f.id);
    EXPECT_EQ(fromA, (std::vector<std::uint32_t>{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(fromB, (std::vector<std::uint32_t>{0xB0, 0xB1, 0xB2}));

    EXPECT_EQ(VCI_ResetCAN(TYPE_4CH, 0, 0), 1u);
    for (auto& link : links) EXPECT_TRUE(link->Received().WaitForClosed(5s));
    EXPECT_FALSE(DeviceConnection::Connect(LOOPBACK, port)) << "still listening after the last reset";
    EXPECT_EQ(PeerCount(), 0u);
    EXPECT_EQ(device->Close(), 1u);
}

TEST_F(ServerModeTest, PeerReferencesCountListAndDrop) {
    ASSERT_NO_FATAL_FAILURE(StartWithDevices(TYPE_2CH, 2));
    EXPECT_EQ(PeerCount(), 2u);

    ClientInfo first, second;
    std::memset(&first, 0xEE, sizeof(first));
    std::memset(&second, 0xEE, sizeof(second));
    ASSERT_EQ(PeerInfo(0, first), 1u);
    ASSERT_EQ(PeerInfo(1, second), 1u);
    EXPECT_EQ(first.port, links[0]->LocalPort());
    EXPECT_EQ(second.port, links[1]->LocalPort());
    EXPECT_STREQ(first.ip, "127.0.0.1");
    EXPECT_EQ(first.handle >> 32, 0u) << "bytes 12..15 of the record must be zero";
    EXPECT_NE(first.handle, second.handle);

    for (std::int32_t index : {2, -1}) {
        ClientInfo untouched;
        std::memset(&untouched, 0xEE, sizeof(untouched));
        untouched.index = index;
        const Bytes before = RecordBytes(untouched);
        EXPECT_EQ(VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_PEER_INFO, &untouched), 0u) << index;
        EXPECT_EQ(RecordBytes(untouched), before) << index;
    }

    // Dropping the first device closes its connection; the second moves up.
    EXPECT_EQ(VCI_SetReference(TYPE_2CH, 0, 0, CANWIRE_REF_DROP_PEER, &first), 1u);
    EXPECT_TRUE(links[0]->Received().WaitForClosed(5s));
    EXPECT_TRUE(links[0]->Received().ClosedByPeer());
    EXPECT_EQ(PeerCount(), 1u);
    ClientInfo moved{};
    ASSERT_EQ(PeerInfo(0, moved), 1u);
    EXPECT_EQ(moved.port, links[1]->LocalPort());
    EXPECT_EQ(VCI_SetReference(TYPE_2CH, 0, 0, CANWIRE_REF_DROP_PEER, &first), 0u) << "dropped twice";

    // Only server mode may drop a peer, though the running server is still listed.
    EXPECT_EQ(SetU32(*device, CANWIRE_REF_WORK_MODE, 0), 1u);
    EXPECT_EQ(PeerCount(), 1u);
    EXPECT_EQ(VCI_SetReference(TYPE_2CH, 0, 0, CANWIRE_REF_DROP_PEER, &second), 0u);
    EXPECT_FALSE(links[1]->Received().WaitForClosed(100ms));
}

// The primary peer is the first that spoke, until another sends a serial text;
// board information names it by the address and port the server accepted.
TEST_F(ServerModeTest, PrimaryPeerFollowsTheSerialText) {
    ASSERT_NO_FATAL_FAILURE(StartWithDevices(TYPE_2CH, 2));
    const std::string peerA = std::string(LOOPBACK) + ":" + std::to_string(links[0]->LocalPort());
    const std::string peerB = std::string(LOOPBACK) + ":" + std::to_string(links[1]->LocalPort());
    ASSERT_TRUE(links[0]->SendSerialBytes({0x0A}));
    const Bytes first = ExpectedBoardInfo(2, {'0', 'A'}, peerA, 1, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(*device) == first; }, 5s))
        << Hex(ReadBoardInfoBytes(*device));

    // Serial bytes from a peer that is not primary are dropped; a serial text makes
    // its sender primary, and from then on the other peer's bytes are dropped.
    ASSERT_TRUE(links[1]->SendSerialBytes({0x0B}));
    ASSERT_TRUE(links[1]->SendSerialText(""));
    const Bytes second = ExpectedBoardInfo(2, {'0', 'A'}, peerB, 1, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(*device) == second; }, 5s))
        << Hex(ReadBoardInfoBytes(*device));
    ASSERT_TRUE(links[0]->SendSerialBytes({0x0C}));
    ASSERT_TRUE(links[1]->SendSerialBytes({0x0D}));
    const Bytes third = ExpectedBoardInfo(2, {'0', 'D'}, peerB, 1, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(*device) == third; }, 5s))
        << Hex(ReadBoardInfoBytes(*device));
}

TEST_F(ServerModeTest, ReportsFromEveryPeerShareOneQueue) {
    ASSERT_NO_FATAL_FAILURE(StartWithDevices(TYPE_2CH, 2));
    DeviceReport a{}, b{};
    a.dword0 = 0xAAAA0001;
    a.word3 = 0x1234;
    b.dword0 = 0xBBBB0002;
    b.word5 = 0x5678;
    ASSERT_TRUE(links[0]->SendReport(a));
    ASSERT_TRUE(links[1]->SendReport(b));
    ASSERT_TRUE(Eventually([&] { return GetU32(*device, CANWIRE_REF_REPORT_COUNT) == 2; }, 5s));

    DeviceReport host[2] = {};
    ReportBuffer buffer{host, 2, 0};
    EXPECT_EQ(VCI_GetReference(TYPE_2CH, 0, 0, CANWIRE_REF_REPORTS, &buffer), 1u);
    std::vector<Bytes> got{RecordBytes(host[0]), RecordBytes(host[1])};
    std::vector<Bytes> want{RecordBytes(a), RecordBytes(b)};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(GetU32(*device, CANWIRE_REF_REPORT_COUNT), 0u);

    // Reports still queued when the last channel is reset are discarded.
    ASSERT_TRUE(links[1]->SendReport(b));
    ASSERT_TRUE(Eventually([&] { return GetU32(*device, CANWIRE_REF_REPORT_COUNT) == 1; }, 5s));
    EXPECT_EQ(VCI_ResetCAN(TYPE_2CH, 0, 0), 1u);
    EXPECT_EQ(GetU32(*device, CANWIRE_REF_REPORT_COUNT), 0u);
}

TEST_F(ServerModeTest, TransmitHandsNothingOverOnceNoPeerIsLeft) {
    ASSERT_NO_FATAL_FAILURE(StartWithDevices(TYPE_2CH, 1));
    const CanFrame frame = MakeFrame(0x5, {});
    EXPECT_EQ(VCI_Transmit(TYPE_2CH, 0, 0, &frame, 1), 1u);
    links[0]->Close();
    EXPECT_TRUE(Eventually([&] { return PeerCount() == 0; }, 5s));
    EXPECT_EQ(VCI_Transmit(TYPE_2CH, 0, 0, &frame, 1), 0u);
}

}  // namespace
}  // namespace canwire::internal::e2e
