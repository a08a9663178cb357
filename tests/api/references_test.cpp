// Connection references through the exports: round trips, the exact number of
// bytes each get writes, the widths read by each set, and the types that give 0.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "canwire/canwire.h"

namespace {

// Drives VCI_SetReference and VCI_GetReference on one device, type 47 and index 20, which the
// fixture opens before each test and closes after it. Since a closed device reopens with its
// defaults, no setting leaks from one test to the next. Most tests fill the output with a marker
// value first, so that the bytes a get wrote can be told from those it left alone. Refused calls
// are checked by their 0 result and, in several tests, by reading the state back.
constexpr std::uint32_t kType = 47;
constexpr std::uint32_t kIndex = 20;

class References : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a device
    // that did not open.
    void SetUp() override { ASSERT_EQ(VCI_OpenDevice(kType, kIndex), 1u); }
    void TearDown() override { VCI_CloseDevice(kType, kIndex); }
    std::uint32_t Get(std::uint32_t ref, void* data, std::uint32_t channel = 0) {
        return VCI_GetReference(kType, kIndex, channel, ref, data);
    }
    // `data` is not const because the export takes a plain void* for sets too, which is why the
    // address test needs a const_cast.
    std::uint32_t Set(std::uint32_t ref, void* data, std::uint32_t channel = 0) {
        return VCI_SetReference(kType, kIndex, channel, ref, data);
    }
};

TEST_F(References, NewDeviceReadsDefaults) {
    char ip[8];
    std::memset(ip, 'x', sizeof ip);
    EXPECT_EQ(Get(CANWIRE_REF_REMOTE_IP, ip), 1u);
    EXPECT_EQ(ip[0], '\0');
    EXPECT_EQ(ip[1], 'x');  // one NUL byte, nothing more
    for (std::uint32_t ref : {CANWIRE_REF_REMOTE_PORT, CANWIRE_REF_LOCAL_PORT, CANWIRE_REF_WORK_MODE}) {
        // A non-zero start value means that a get which returned 1 without writing, or wrote fewer
        // than four bytes, would fail the comparison with 0.
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(Get(ref, &value), 1u);
        EXPECT_EQ(value, 0u) << "type " << ref;
    }
}

TEST_F(References, AddressTextRoundTripsWhateverItsLength) {
    // The empty text follows a 12-character one, so it also shows that a set replaces the old
    // address rather than leaving part of it.
    const std::string texts[] = {"192.168.1.10", "", std::string(5000, 'a'), "not an address"};
    for (const std::string& text : texts) {
        ASSERT_EQ(Set(CANWIRE_REF_REMOTE_IP, const_cast<char*>(text.c_str())), 1u);
        // Eight spare bytes keep the marker check inside the string: for the 5000-character text
        // the NUL lands at out[5000] and out[5001] must still be '#'.
        std::string out(text.size() + 8, '#');
        ASSERT_EQ(Get(CANWIRE_REF_REMOTE_IP, out.data()), 1u);
        EXPECT_EQ(std::string(out.c_str()), text);
        EXPECT_EQ(out[text.size()], '\0');
        EXPECT_EQ(out[text.size() + 1], '#');  // length + 1 bytes written
    }
}

// A get writes exactly 4 bytes; a set of a port reads only 2.
TEST_F(References, PortsReadTwoBytesAndWriteFour) {
    for (std::uint32_t ref : {CANWIRE_REF_REMOTE_PORT, CANWIRE_REF_LOCAL_PORT}) {
        std::uint32_t in = 502;
        ASSERT_EQ(Set(ref, &in), 1u);
        // One byte more than a get writes, so an overrun lands in out[4] and is seen.
        std::array<std::uint8_t, 5> out;
        out.fill(0xEE);
        ASSERT_EQ(Get(ref, out.data()), 1u);
        std::uint32_t value;
        std::memcpy(&value, out.data(), 4);
        EXPECT_EQ(value, 502u);
        EXPECT_EQ(out[4], 0xEE) << "a fifth byte was written for type " << ref;

        in = 0x0001F6F6;  // does not fit in 16 bits: only the low half is read
        ASSERT_EQ(Set(ref, &in), 1u);
        ASSERT_EQ(Get(ref, &value), 1u);
        EXPECT_EQ(value, 0xF6F6u);

        // `value` still holds 0xF6F6 from the step before; reading 8080 back shows that this set
        // took effect.
        std::uint16_t narrow = 8080;  // a 2-byte variable is enough
        ASSERT_EQ(Set(ref, &narrow), 1u);
        ASSERT_EQ(Get(ref, &value), 1u);
        EXPECT_EQ(value, 8080u);
    }
}

TEST_F(References, WorkModeKeepsAll32Bits) {
    // The values expose a narrowed store: cut to 16 bits, 0x00010001 would come back as 1, and -1
    // as 65535 unless sign-extended.
    for (std::int32_t mode : {1, 2, -1, 0x00010001, 0}) {
        ASSERT_EQ(Set(CANWIRE_REF_WORK_MODE, &mode), 1u);
        std::int32_t out = 12345;
        ASSERT_EQ(Get(CANWIRE_REF_WORK_MODE, &out), 1u);
        EXPECT_EQ(out, mode);
    }
}

TEST_F(References, TypesWithoutMeaningGiveZeroAndTouchNothing) {
    std::array<std::uint8_t, 32> data;
    data.fill(0x5A);
    const auto untouched = data;
    for (std::uint32_t ref : {3u, 7u, 8u, 16u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Get(ref, data.data()), 0u) << "get type " << ref;
    }
    for (std::uint32_t ref : {3u, 5u, 6u, 8u, 9u, 10u, 11u, 12u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Set(ref, data.data()), 0u) << "set type " << ref;
    }
    EXPECT_EQ(data, untouched);
    // Had a refused set stored its 0x5A bytes as the port, this would read 0x5A5A instead of the
    // default 0.
    std::uint32_t port = 0;
    ASSERT_EQ(Get(CANWIRE_REF_REMOTE_PORT, &port), 1u);
    EXPECT_EQ(port, 0u);
}

TEST_F(References, LinkAndConnectTimeoutsRoundTripAndRefuseZero) {
    struct Case {
        std::uint32_t ref;
        std::uint32_t byDefault;
    };
    for (const Case c : {Case{CANWIRE_REF_LINK_TIMEOUT, 2500u}, Case{CANWIRE_REF_CONNECT_TIMEOUT, 3000u}}) {
        std::uint32_t value = 0;
        ASSERT_EQ(Get(c.ref, &value), 1u);
        EXPECT_EQ(value, c.byDefault) << c.ref;
        std::uint32_t wanted = 1234;
        ASSERT_EQ(Set(c.ref, &wanted), 1u);
        ASSERT_EQ(Get(c.ref, &value), 1u);
        EXPECT_EQ(value, 1234u);
        // Both ends of the range are tried: zero, and values from 600001 up. Each refusal must
        // leave the 1234 stored above in force.
        for (std::uint32_t bad : {0u, 600001u, 0xFFFFFFFFu}) {
            EXPECT_EQ(Set(c.ref, &bad), 0u) << c.ref << " " << bad;
            ASSERT_EQ(Get(c.ref, &value), 1u);
            EXPECT_EQ(value, 1234u) << "a refused value was kept";
        }
    }
}

TEST_F(References, LinkStatusOfANewDeviceIsStoppedWithNothingCounted) {
    LinkStatus status;
    // The fill makes every field non-zero beforehand, so the zeros checked below must have been
    // written by the get.
    std::memset(&status, 0x5A, sizeof status);
    ASSERT_EQ(Get(CANWIRE_REF_LINK_STATUS, &status), 1u);
    EXPECT_EQ(status.state, static_cast<std::uint32_t>(CANWIRE_LINK_STOPPED));
    EXPECT_EQ(status.connectionsMade, 0u);
    EXPECT_EQ(status.connectionsLost, 0u);
    EXPECT_EQ(status.framesLost, 0u);
    EXPECT_EQ(status.devicesConnected, 0u);
    EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(CANWIRE_LINK_OK));
    EXPECT_EQ(status.reason[0], '\0');
    // Checks the whole array, not just its first byte: the unused tail must be cleared too, or the
    // 0x5A fill would show.
    for (std::size_t i = 0; i < sizeof status.reason; ++i) EXPECT_EQ(status.reason[i], '\0') << i;
}

TEST_F(References, NullDataGivesZeroForEveryType) {
    for (std::uint32_t ref = 0; ref <= 14; ++ref) {
        EXPECT_EQ(Get(ref, nullptr), 0u) << ref;
        EXPECT_EQ(Set(ref, nullptr), 0u) << ref;
    }
}

TEST_F(References, ChannelArgumentMakesNoDifference) {
    std::uint32_t port = 1234;
    // Channel 1000 is far beyond the four channels of a type 47 device, yet the set succeeds:
    // references belong to the device, and the channel is not range-checked here as it is by
    // VCI_StartCAN.
    ASSERT_EQ(Set(CANWIRE_REF_REMOTE_PORT, &port, 1000), 1u);
    for (std::uint32_t channel : {0u, 3u, 1000u}) {
        std::uint32_t out = 0;
        ASSERT_EQ(Get(CANWIRE_REF_REMOTE_PORT, &out, channel), 1u);
        EXPECT_EQ(out, 1234u);
    }
}

// Without a running server the peer and report references see nothing.
TEST_F(References, ServerAndReportTypesBeforeAnyConnection) {
    std::uint32_t count = 77;
    EXPECT_EQ(Get(CANWIRE_REF_PEER_COUNT, &count), 1u);
    EXPECT_EQ(count, 0u);
    ClientInfo client;
    std::memset(&client, 0x33, sizeof client);
    client.index = 0;
    // Kept to show that a get for a peer that does not exist leaves the caller's record as it was,
    // including the index passed in.
    const ClientInfo before = client;
    EXPECT_EQ(Get(CANWIRE_REF_PEER_INFO, &client), 0u);
    EXPECT_EQ(std::memcmp(&client, &before, sizeof client), 0);
    EXPECT_EQ(Set(CANWIRE_REF_DROP_PEER, &client), 0u);
    count = 77;
    EXPECT_EQ(Get(CANWIRE_REF_REPORT_COUNT, &count), 1u);
    EXPECT_EQ(count, 0u);
    DeviceReport reports[2];
    // A usable array still gives 0, because no report is held; the result alone does not tell this
    // case from the null array below.
    ReportBuffer buffer = {reports, 2, 0};
    EXPECT_EQ(Get(CANWIRE_REF_REPORTS, &buffer), 0u);
    ReportBuffer nullBuffer = {nullptr, 2, 0};
    EXPECT_EQ(Get(CANWIRE_REF_REPORTS, &nullBuffer), 0u);
}

}  // namespace
