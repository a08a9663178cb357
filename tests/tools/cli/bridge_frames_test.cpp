// The bridge's pairs and its frame conversions between the library's record and
// SocketCAN's: every kind of frame both ways, the frames no bus carries, and the
// error events against the shared table of error frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "error_event_table.h"
#include "error_events_text.h"
#include "tools/cli/bridge_frames.h"

namespace canwire::cli {
namespace {

CanFrame Frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length, const char* bytes = "") {
    CanFrame f{};
    f.id = id;
    f.isExtended = extended ? 1 : 0;
    f.isRemote = remote ? 1 : 0;
    f.length = length;
    std::memcpy(f.data, bytes, std::strlen(bytes) < 8 ? std::strlen(bytes) : 8);
    return f;
}

TEST(BridgeFrames, EveryKindOfFrameCrossesBothWaysUnchanged) {
    struct Row {
        CanFrame frame;
        std::uint32_t canId;
        std::uint8_t length, len8Dlc;
    };
    const Row rows[] = {
        {Frame(0x000, false, false, 0), 0x00000000, 0, 0},
        {Frame(0x123, false, false, 2, "\x11\x22"), 0x00000123, 2, 0},
        {Frame(0x7FF, false, false, 8, "\x01\x02\x03\x04\x05\x06\x07\x08"), 0x000007FF, 8, 0},
        {Frame(0x00000000, true, false, 1, "\xAA"), 0x80000000, 1, 0},
        {Frame(0x12345678, true, false, 4, "\xDE\xAD\xBE\xEF"), 0x92345678, 4, 0},
        {Frame(0x1FFFFFFF, true, false, 8, "\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"), 0x9FFFFFFF, 8, 0},
        {Frame(0x456, false, true, 3), 0x40000456, 3, 0},
        {Frame(0x1ABCDEF0, true, true, 0), 0xDABCDEF0, 0, 0},
        {Frame(0x321, false, false, 12, "\x01\x02\x03\x04\x05\x06\x07\x08"), 0x00000321, 8, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.canId);
        internal::platform::CanWireFrame wire;
        ASSERT_TRUE(DeviceFrameToSocketCan(row.frame, wire));
        EXPECT_EQ(wire.canId, row.canId);
        EXPECT_EQ(wire.length, row.length);
        EXPECT_EQ(wire.len8Dlc, row.len8Dlc);
        const CanFrame back = SocketCanToDeviceFrame(wire);
        EXPECT_EQ(back.id, row.frame.id);
        EXPECT_EQ(back.isExtended, row.frame.isExtended);
        EXPECT_EQ(back.isRemote, row.frame.isRemote);
        EXPECT_EQ(back.length, row.frame.length);
        EXPECT_EQ(back.sendMode, 0);
        const std::size_t covered = row.frame.isRemote ? 0 : (row.frame.length < 8 ? row.frame.length : 8);
        EXPECT_EQ(std::memcmp(back.data, row.frame.data, covered), 0);
        for (std::size_t i = covered; i < 8; ++i) EXPECT_EQ(back.data[i], 0) << "byte " << i;
    }
}

TEST(BridgeFrames, BytesPastTheLengthAndARemoteFramesDataStayOffTheInterface) {
    internal::platform::CanWireFrame wire;
    ASSERT_TRUE(DeviceFrameToSocketCan(Frame(0x100, false, false, 2, "\x11\x22\x33\x44"), wire));
    EXPECT_EQ(wire.data[1], 0x22);
    EXPECT_EQ(wire.data[2], 0);
    ASSERT_TRUE(DeviceFrameToSocketCan(Frame(0x100, false, true, 4, "\x11\x22\x33\x44"), wire));
    for (std::uint8_t byte : wire.data) EXPECT_EQ(byte, 0);
}

TEST(BridgeFrames, AFrameNoBusCarriesIsRefused) {
    internal::platform::CanWireFrame wire;
    EXPECT_FALSE(DeviceFrameToSocketCan(Frame(0x800, false, false, 1), wire));        // 12 bits, standard
    EXPECT_FALSE(DeviceFrameToSocketCan(Frame(0x20000000, true, false, 1), wire));    // 30 bits, extended
    EXPECT_FALSE(DeviceFrameToSocketCan(Frame(0xFFFFFFFF, true, false, 1), wire));    // would set every flag
    EXPECT_FALSE(DeviceFrameToSocketCan(Frame(0x123, false, false, 16), wire));       // no DLC is 16
    EXPECT_TRUE(DeviceFrameToSocketCan(Frame(0x123, false, false, 15), wire));
}

TEST(BridgeFrames, ErrorEventsAreTheErrorFramesOfTheSharedTable) {
    const auto rows = ReadErrorEventTable(kErrorEventTable);
    ASSERT_GT(rows.size(), 10u);
    for (const ErrorEventRow& row : rows) {
        if (!row.event) continue;
        SCOPED_TRACE(row.text);
        ErrInfo info{};
        info.errorCode = row.code;
        info.errorData[0] = row.data0;
        info.errorData[1] = row.data1;
        info.errorData[2] = row.data2;
        const internal::platform::CanWireFrame wire = ErrorEventToSocketCan(info);
        char id[16];
        std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(wire.canId));
        EXPECT_EQ(id, row.socketCanId);
        EXPECT_EQ(wire.length, 8);
        std::string data;
        for (std::uint8_t byte : wire.data) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", byte);
            data += two;
        }
        EXPECT_EQ(data, row.socketCanData);
        EXPECT_EQ(wire.canId & internal::platform::CAN_ID_EXTENDED, 0u) << "an error frame carries no format bit";
    }
}

TEST(BridgeFrames, PairsAreReadAndEveryFaultNamed) {
    std::vector<BridgePair> pairs;
    std::string error;
    ASSERT_TRUE(ReadBridgePairs({"can0=vcan0", "can3=vxcan-long_name"}, 4, pairs, error)) << error;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].channel, 3u);
    EXPECT_EQ(pairs[1].interface, "vxcan-long_name");
    struct Bad {
        std::vector<std::string> words;
        const char* says;
    };
    const Bad bad[] = {
        {{}, "no pair given"},
        {{"can0"}, "'can0' is not a pair canN=IFACE"},
        {{"vcan0=can0"}, "is not a pair"},
        {{"can0="}, "'' is not an interface name"},
        {{"can0=a/b"}, "'a/b' is not an interface name"},
        {{"can0=a b"}, "'a b' is not an interface name"},
        {{"can0=sixteen_chars_xy"}, "is not an interface name"},
        {{"can2=vcan0"}, "channel 2 does not exist on a device with 2 channels"},
        {{"can0=vcan0", "can0=vcan1"}, "channel 0 is paired twice"},
        {{"can0=vcan0", "can1=vcan0"}, "interface 'vcan0' is paired twice"},
    };
    for (const Bad& b : bad) {
        error.clear();
        SCOPED_TRACE(b.says);
        std::vector<BridgePair> untouched{{7, "kept"}};
        EXPECT_FALSE(ReadBridgePairs(b.words, 2, untouched, error));
        EXPECT_NE(error.find(b.says), std::string::npos) << error;
        EXPECT_EQ(untouched.size(), 1u);
    }
    internal::platform::VirtualCanKind kind{};
    EXPECT_TRUE(ReadCreateKind("vxcan", kind, error));
    EXPECT_EQ(kind, internal::platform::VirtualCanKind::Vxcan);
    EXPECT_FALSE(ReadCreateKind("can", kind, error));
    EXPECT_EQ(VxcanPeerName("vxcan0"), "vxcan0-peer");
}

}  // namespace
}  // namespace canwire::cli
