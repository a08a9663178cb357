// The settings and the reference codec alone: the byte widths of each direction,
// what a set refuses, and the records of types 11 and 12.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "device/device_settings.h"
#include "device/model_table.h"
#include "device/reference_codec.h"

namespace canwire::internal::testing {
namespace {

// A port is stored by its low 16 bits but handed back as a full 32-bit value, so the two
// directions have different widths. 0x0001F6F6 goes in, 0xF6F6 is kept, and the bytes F6 F6 00 00
// come out; the set upper half shows that it is dropped.
TEST(DeviceSettings, PortsAreReadAs16BitsAndWrittenAs32) {
    DeviceSettings settings;
    const std::uint32_t port = 0x0001F6F6;
    ASSERT_TRUE(settings.Set(CANWIRE_REF_REMOTE_PORT, &port));
    ASSERT_TRUE(settings.Set(CANWIRE_REF_LOCAL_PORT, &port));
    for (std::uint32_t type : {CANWIRE_REF_REMOTE_PORT, CANWIRE_REF_LOCAL_PORT}) {
        std::array<std::uint8_t, 4> out;
        // The filler shows that Get writes all four bytes: a 16-bit write would leave 0xEE in the
        // last two.
        out.fill(0xEE);
        ASSERT_TRUE(settings.Get(type, out.data()));
        EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xF6, 0xF6, 0x00, 0x00})) << type;
    }
    EXPECT_EQ(settings.Current().remotePort, 0xF6F6);
    EXPECT_EQ(settings.Current().localPort, 0xF6F6);
}

TEST(DeviceSettings, AddressAndWorkMode) {
    DeviceSettings settings;
    EXPECT_FALSE(settings.ServerMode());
    ASSERT_TRUE(settings.Set(CANWIRE_REF_REMOTE_IP, "192.168.1.7"));
    char text[32];
    // With no zero byte in the buffer beforehand, the string comparison holds only if Get writes
    // the terminator itself.
    std::memset(text, 0xEE, sizeof text);
    ASSERT_TRUE(settings.Get(CANWIRE_REF_REMOTE_IP, text));
    EXPECT_STREQ(text, "192.168.1.7");
    const std::int32_t server = 1;
    ASSERT_TRUE(settings.Set(CANWIRE_REF_WORK_MODE, &server));
    EXPECT_TRUE(settings.ServerMode());
    const std::int32_t other = 7;  // any other value is client mode, kept as given
    ASSERT_TRUE(settings.Set(CANWIRE_REF_WORK_MODE, &other));
    EXPECT_FALSE(settings.ServerMode());
    std::uint32_t mode = 0;
    ASSERT_TRUE(settings.Get(CANWIRE_REF_WORK_MODE, &mode));
    EXPECT_EQ(mode, 7u);
    const ServiceSettings now = settings.Current();
    EXPECT_EQ(now.remoteIp, "192.168.1.7");
    EXPECT_EQ(now.workMode, 7);
}

TEST(DeviceSettings, OnlyTheFourSettingTypes) {
    DeviceSettings settings;
    std::uint32_t value = 1;
    // Walks the type numbers up to CANWIRE_REF_CLOCK, so the gap at 3 is tried too. Holds, Set and
    // Get must agree on each number they are asked about.
    for (std::uint32_t type = 0; type <= CANWIRE_REF_CLOCK; ++type) {
        const bool setting = type == 0 || type == 1 || type == 2 || type == 4;
        EXPECT_EQ(DeviceSettings::Holds(type), setting) << type;
        // Set would read the four-byte integer as characters, and Get would write an address text
        // over it.
        if (type == CANWIRE_REF_REMOTE_IP) continue;  // reads a text
        EXPECT_EQ(settings.Set(type, &value), setting) << type;
        EXPECT_EQ(settings.Get(type, &value), setting) << type;
    }
}

TEST(ReferenceCodec, TimeoutsRefuseZeroAndMoreThanTenMinutes) {
    struct Row {
        std::uint32_t ms;
        bool taken;
    };
    for (const Row row : {Row{0, false}, Row{1, true}, Row{2500, true}, Row{600000, true}, Row{600001, false},
                          Row{0xFFFFFFFFu, false}}) {
        // The -1 shows that a refused value leaves the output alone. 0xFFFFFFFF would itself
        // become -1 in a signed 32-bit integer, so for that row the returned flag is what tells
        // refusal from acceptance.
        std::int32_t ms = -1;
        EXPECT_EQ(ReadTimeoutMs(&row.ms, ms), row.taken) << row.ms;
        EXPECT_EQ(ms, row.taken ? static_cast<std::int32_t>(row.ms) : -1) << row.ms;
    }
}

TEST(ReferenceCodec, DropCountsAreHeldNotWrapped) {
    // The second count is one more than 32 bits can hold: wrapping would give 0, holding gives
    // 0xFFFFFFFF. The two nines sit beyond the two channels of the model and must come out as 0,
    // not be copied.
    const std::uint64_t dropped[MAX_CHANNELS] = {5, 0x100000000ull, 9, 9};
    std::array<std::uint32_t, 4> out;
    out.fill(0xEEEEEEEEu);
    StoreDropCounts(dropped, 2, out.data());  // a two-channel model
    EXPECT_EQ(out, (std::array<std::uint32_t, 4>{5, 0xFFFFFFFFu, 0, 0}));
}

TEST(ReferenceCodec, LinkStatusRecord) {
    LinkSnapshot snapshot;
    snapshot.state = LinkState::Waiting;
    snapshot.connectionsMade = 3;
    snapshot.connectionsLost = 2;
    snapshot.framesLost = 0x1FFFFFFFFull;
    snapshot.devicesConnected = 1;
    snapshot.lastError = LinkFailure::Refused;
    snapshot.lastChangeUs = 1234567;
    snapshot.reason = std::string(80, 'r');
    LinkStatus status;
    // The record starts without any zero byte, so the terminator after the shortened reason has to
    // come from StoreLinkStatus.
    std::memset(&status, 0xEE, sizeof status);
    StoreLinkStatus(snapshot, &status);
    EXPECT_EQ(status.state, CANWIRE_LINK_WAITING);
    EXPECT_EQ(status.connectionsMade, 3u);
    EXPECT_EQ(status.connectionsLost, 2u);
    EXPECT_EQ(status.framesLost, 0xFFFFFFFFu);
    EXPECT_EQ(status.devicesConnected, 1u);
    EXPECT_EQ(status.lastError, static_cast<std::uint32_t>(LinkFailure::Refused));
    EXPECT_EQ(status.lastChangeUs, 1234567u);
    EXPECT_EQ(std::string(status.reason), std::string(63, 'r'));  // cut, with its NUL
}

}  // namespace
}  // namespace canwire::internal::testing
