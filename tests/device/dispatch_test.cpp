// Dispatch through the receive path with a fake service: channel and started-channel
// filtering, error events, markers, reports in order, and the primary peer rules
// for serial bytes and serial text.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

// A fixed-width text field up to its first zero byte.
std::string FieldText(const char* field, std::size_t size) {
    // Takes the full width first, so a field filled to its last byte without a zero is not read
    // past its end; find then returns npos and substr keeps the whole text.
    std::string text(field, size);
    return text.substr(0, text.find('\0'));
}

// Each test gets its own four-channel device on a fake service. No service exists until the first
// channel starts, so `fake` stays null until then and Start has to come before Deliver.
class Dispatch : public ::testing::Test {
protected:
    void Start(std::initializer_list<std::uint32_t> channels) {
        // The fatal assertion needs a function returning void; Serial and Peer return a text and
        // therefore use EXPECT_TRUE.
        for (std::uint32_t c : channels) ASSERT_TRUE(dev.StartChannel(c));
    }
    std::string Serial() {
        BoardInfo info;
        EXPECT_TRUE(dev.ReadBoardInfo(&info));
        return FieldText(info.serial, sizeof info.serial);
    }
    std::string Peer() {
        BoardInfo info;
        EXPECT_TRUE(dev.ReadBoardInfo(&info));
        return FieldText(info.peerText, sizeof info.peerText);
    }
    // Declared before the device, so it is destroyed after it: the service's destructor still
    // writes null through this pointer while the device goes away.
    FakeService* fake = nullptr;
    Device dev{47, 0, FakeOptions(&fake)};
};

TEST_F(Dispatch, FramesReachOnlyStartedChannelsInOrder) {
    Start({0, 2});
    // One delivery mixes started, stopped and out-of-range channels. Channel 0 keeps ids 1 and 4
    // in arrival order, channel 2 keeps id 3, and the packets for channels 1, 200 and 4 are
    // dropped.
    fake->Deliver("p:1", Join({CanPkt(0, 1), CanPkt(1, 2), CanPkt(2, 3), CanPkt(0, 4), CanPkt(200, 5), CanPkt(4, 6)}));
    EXPECT_EQ(dev.GetReceiveNum(0), 2u);
    EXPECT_EQ(dev.GetReceiveNum(1), 0u);
    EXPECT_EQ(dev.GetReceiveNum(2), 1u);
    EXPECT_EQ(dev.StartedChannels(), 0b101u);  // channel 200 never touched the set
    CanFrame frames[2];
    ASSERT_EQ(dev.Receive(0, frames, 2, 0), 2u);
    EXPECT_EQ(frames[0].id, 1u);
    EXPECT_EQ(frames[1].id, 4u);
    EXPECT_EQ(frames[0].sendMode, 255);
}

TEST_F(Dispatch, TwoChannelDeviceDropsChannelsTwoAndUp) {
    FakeService* small = nullptr;
    // A separate device of a two-channel model with its own service pointer; the fixture's device
    // is never started here. Packets for channels 2 and 3 are dropped without stopping the one for
    // channel 1 that follows them.
    Device dev2(36, 0, FakeOptions(&small));
    ASSERT_TRUE(dev2.StartChannel(0));
    ASSERT_TRUE(dev2.StartChannel(1));
    small->Deliver("p:1", Join({CanPkt(2, 1), CanPkt(3, 1), CanPkt(1, 1)}));
    EXPECT_EQ(dev2.GetReceiveNum(1), 1u);
    EXPECT_EQ(dev2.GetReceiveNum(2), 0u);
}

TEST_F(Dispatch, ErrorPacketsNeverBecomeFrames) {
    Start({1});
    fake->Deliver("p:1", Join({ErrPkt(1, 0xE1, 0x02), ErrPkt(1, 0xE6, 0), ErrPkt(1, 0xE2, 0, 2), ErrPkt(0, 0xE2, 0),
                               ErrPkt(1, 0xE4, 0)}));
    EXPECT_EQ(dev.GetReceiveNum(1), 0u);
    ErrInfo err;
    // Each read takes the oldest event of the channel. With none left the read still succeeds and
    // reports code 0, so callers must look at the code, not at the result.
    ASSERT_TRUE(dev.ReadErrInfo(1, &err));
    EXPECT_EQ(err.errorCode, 0x04u);
    EXPECT_EQ(err.errorData[0], 0xC1);
    ASSERT_TRUE(dev.ReadErrInfo(1, &err));
    EXPECT_EQ(err.errorCode, 0x20u);
    ASSERT_TRUE(dev.ReadErrInfo(1, &err));
    EXPECT_EQ(err.errorCode, 0u);  // the rest decoded to no event or hit a stopped channel
}

TEST_F(Dispatch, MarkerGoesToEveryStartedChannel) {
    // Starting the first channel runs the factory, which sets this pointer again before it is used
    // below.
    fake = nullptr;
    Start({0, 2});
    fake->Deliver("p:1", Pkt(PT_MARKER, {}));
    const std::uint32_t expected[4] = {1, 0, 1, 0};
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(dev.GetReceiveNum(c), expected[c]) << c;
    CanFrame marker;
    ASSERT_EQ(dev.Receive(2, &marker, 1, 0), 1u);
    // The marker arrives as a frame whose first 24 bytes are zero except for byte 21; comparing
    // raw bytes also catches stray values in the other fields.
    std::uint8_t want[24] = {};
    want[21] = 1;
    EXPECT_EQ(std::memcmp(&marker, want, 24), 0);
}

TEST_F(Dispatch, ReportsAreQueuedInOrderAndShortOnesIgnored) {
    Start({0});
    // The second packet has a payload of only 23 bytes and is skipped, while the reports after it
    // in the same delivery still count, which makes three.
    fake->Deliver("p:1", Join({ReportPkt(1), Pkt(PT_REPORT, Bytes(23, 0xFF)), ReportPkt(2), ReportPkt(3)}));
    std::uint32_t count = 0;
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORT_COUNT, &count));
    EXPECT_EQ(count, 3u);
    DeviceReport out[5] = {};
    // Room for two of the three queued reports: the oldest two are handed out and removed, and the
    // third waits for the next read.
    ReportBuffer two = {out, 2, 0};
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORTS, &two));
    EXPECT_EQ(out[0].dword0, 1u);
    EXPECT_EQ(out[1].dword0, 2u);
    // Asking for more than is queued succeeds with what there is. The remaining report lands at
    // index 0, over the earlier one.
    ReportBuffer five = {out, 5, 0};
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORTS, &five));
    EXPECT_EQ(out[0].dword0, 3u);
    EXPECT_FALSE(dev.GetReference(CANWIRE_REF_REPORTS, &five));  // empty now
    // A buffer with room for nothing is refused even though a report is waiting, so this failure
    // does not mean an empty queue.
    ReportBuffer none = {out, 0, 0};
    fake->Deliver("p:1", ReportPkt(4));
    EXPECT_FALSE(dev.GetReference(CANWIRE_REF_REPORTS, &none));
}

TEST_F(Dispatch, FullReportQueueDropsTheOldest) {
    Start({0});
    // Sends one report more than fits, numbered from 0. Number 0 is pushed out, the count stays at
    // the capacity, and the oldest one left is number 1.
    for (std::uint32_t i = 0; i < REPORT_QUEUE_CAPACITY + 1; ++i) fake->Deliver("p:1", ReportPkt(i));
    std::uint32_t count = 0;
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORT_COUNT, &count));
    EXPECT_EQ(count, REPORT_QUEUE_CAPACITY);
    DeviceReport first;
    ReportBuffer one = {&first, 1, 0};
    ASSERT_TRUE(dev.GetReference(CANWIRE_REF_REPORTS, &one));
    EXPECT_EQ(first.dword0, 1u);
}

TEST_F(Dispatch, FirstListNamesThePrimaryPeerEvenIfOnlyAHeartbeat) {
    Start({0});
    // The heartbeat carries no serial, yet its sender becomes primary. The same serial bytes are
    // then ignored from the second peer and accepted from the first.
    fake->Deliver("10.0.0.1:7", Pkt(PT_HEARTBEAT, {0}));
    EXPECT_EQ(Peer(), "10.0.0.1:7");
    fake->Deliver("10.0.0.2:7", Pkt(PT_SERIAL_BYTES, {0x01, 0xAB}));
    EXPECT_EQ(Serial(), "");  // not from the primary peer
    fake->Deliver("10.0.0.1:7", Pkt(PT_SERIAL_BYTES, {0x01, 0xAB}));
    EXPECT_EQ(Serial(), "01AB");
}

TEST_F(Dispatch, SerialBytesRules) {
    Start({0});
    fake->Deliver("p:1", Pkt(PT_SERIAL_BYTES, Bytes(25, 0x5C)));  // primary from step one of the same list
    std::string hex;
    for (int i = 0; i < 10; ++i) hex += "5C";
    EXPECT_EQ(Serial(), hex);  // 20 bytes rendered as 40 hex chars; the record shows the first 20
    // An empty payload from the primary peer is not ignored: it replaces the stored bytes and so
    // clears the serial.
    fake->Deliver("p:1", Pkt(PT_SERIAL_BYTES, {}));
    EXPECT_EQ(Serial(), "");
}

TEST_F(Dispatch, SerialTextMakesItsSenderPrimary) {
    Start({0});
    // Makes the first peer primary and stores the hex "11", which the fallback further down shows
    // again.
    fake->Deliver("first:1", Pkt(PT_SERIAL_BYTES, {0x11}));
    // Serial text is taken from a peer that is not primary, unlike serial bytes, and moves the
    // primary role to its sender.
    fake->Deliver("second:2", Pkt(PT_SERIAL_TEXT, Bytes(40, 'T')));
    EXPECT_EQ(Peer(), "second:2");
    EXPECT_EQ(Serial(), std::string(20, 'T'));
    fake->Deliver("second:2", Pkt(PT_SERIAL_TEXT, {}));  // empty text: falls back to the hex
    EXPECT_EQ(Serial(), "11");
    // The first peer lost its role to the sender of the text, and the empty text did not give it
    // back, so its 0x22 is ignored while 0x33 from the second peer replaces the hex.
    fake->Deliver("first:1", Pkt(PT_SERIAL_BYTES, {0x22}));
    EXPECT_EQ(Serial(), "11");
    fake->Deliver("second:2", Pkt(PT_SERIAL_BYTES, {0x33}));
    EXPECT_EQ(Serial(), "33");
}

TEST_F(Dispatch, ShortCanPacketIsIgnored) {
    Start({0});
    // The CAN payload of 19 bytes is too short to decode. Only that packet is skipped: the whole
    // one behind it in the same delivery still reaches channel 0.
    fake->Deliver("p:1", Join({Pkt(PT_CAN, Bytes(19, 0)), CanPkt(0, 9)}));
    EXPECT_EQ(dev.GetReceiveNum(0), 1u);
}

}  // namespace
}  // namespace canwire::internal::testing
