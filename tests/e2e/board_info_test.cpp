// End to end: the 80-byte board information record through a device's life, byte
// for byte: before any connection, after the device sent serial bytes and then a
// serial text, after the last reset, and after a new start.
// Threading: test thread; the simulator and the library run their own threads.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {
namespace {

using sim::DeviceListener;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(BoardInfo, RecordThroughTheLifeCycle) {
    DeviceListener listener;
    ASSERT_TRUE(listener.Listen());
    OpenDevice device(TYPE_2CH, 0);
    std::uint32_t ok = 0;
    EXPECT_EQ(Hex(ReadBoardInfoBytes(device, &ok)), Hex(ExpectedBoardInfo(2, {}, "", 0, false)));
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(VCI_ReadBoardInfo(TYPE_2CH, 0, nullptr), 0u);

    ConfigureClient(device, LOOPBACK, listener.Port());
    ASSERT_EQ(VCI_StartCAN(TYPE_2CH, 0, 0), 1u);
    auto link = listener.WaitForConnection(0, 5s);
    ASSERT_TRUE(link);
    EXPECT_EQ(Hex(ReadBoardInfoBytes(device)), Hex(ExpectedBoardInfo(2, {}, "", 0, false)))
        << "nothing has arrived yet";

    // The client's peer key is the configured address and port.
    const std::string peer = std::string(LOOPBACK) + ":" + std::to_string(listener.Port());
    // 12 serial bytes render as 24 hex digits; the record holds the first 20.
    ASSERT_TRUE(link->SendSerialBytes({0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}));
    const Bytes afterBytes = ExpectedBoardInfo(2, Text("01ABCDEF1032547698BA"), peer, 0, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(device) == afterBytes; }, 5s))
        << Hex(ReadBoardInfoBytes(device)) << "\nwanted\n" << Hex(afterBytes);

    // A serial text wins over the hex, zero bytes and all.
    const std::string serialText("SIM\0-7", 6);
    ASSERT_TRUE(link->SendSerialText(serialText));
    const Bytes afterText = ExpectedBoardInfo(2, Text(serialText), peer, 0, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(device) == afterText; }, 5s))
        << Hex(ReadBoardInfoBytes(device)) << "\nwanted\n" << Hex(afterText);

    // The last reset keeps what was learnt; the work mode shows its low 16 bits.
    ASSERT_EQ(VCI_ResetCAN(TYPE_2CH, 0, 0), 1u);
    EXPECT_TRUE(link->Received().WaitForClosed(5s));
    EXPECT_EQ(Hex(ReadBoardInfoBytes(device)), Hex(afterText));
    ASSERT_EQ(SetU32(device, CANWIRE_REF_WORK_MODE, 0x00010001), 1u);  // still client mode
    EXPECT_EQ(Hex(ReadBoardInfoBytes(device)), Hex(ExpectedBoardInfo(2, Text(serialText), peer, 1, true)));

    // A new start forgets the texts until the device speaks again.
    ASSERT_EQ(VCI_StartCAN(TYPE_2CH, 0, 1), 1u);
    auto second = listener.WaitForConnection(1, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(Hex(ReadBoardInfoBytes(device)), Hex(ExpectedBoardInfo(2, {}, "", 1, false)));
    ASSERT_TRUE(second->SendMarker());
    const Bytes afterMarker = ExpectedBoardInfo(2, {}, peer, 1, true);
    EXPECT_TRUE(Eventually([&] { return ReadBoardInfoBytes(device) == afterMarker; }, 5s))
        << Hex(ReadBoardInfoBytes(device));
}

}  // namespace
}  // namespace canwire::internal::e2e
