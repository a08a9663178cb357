// Board information byte for byte: before any connection, with each text source,
// cut to its field, and the work mode's low 16 bits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

std::array<std::uint8_t, 80> Read(Device& dev) {
    std::array<std::uint8_t, 80> bytes;
    bytes.fill(0xEE);
    EXPECT_TRUE(dev.ReadBoardInfo(reinterpret_cast<BoardInfo*>(bytes.data())));
    return bytes;
}

TEST(BoardInfo, NeverConnectedRecord) {
    FakeService* fake = nullptr;
    Device dev(36, 0, FakeOptions(&fake));
    std::int32_t mode = 0x00010001;  // low 16 bits are 1
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_WORK_MODE, &mode));
    std::array<std::uint8_t, 80> want{};
    const std::uint8_t head[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02};
    std::memcpy(want.data(), head, sizeof head);
    want[72] = 0x01;
    EXPECT_EQ(Read(dev), want);
    EXPECT_FALSE(dev.ReadBoardInfo(nullptr));
}

TEST(BoardInfo, TextsAreCutToTheirFields) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const std::string longKey(50, 'k');
    fake->Deliver(longKey, Pkt(PT_SERIAL_BYTES, Bytes(20, 0xAB)));  // 40 hex characters
    auto bytes = Read(dev);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[11]), 20), std::string("ABABABABABABABABABAB"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[31]), 40), std::string(40, 'k'));
    EXPECT_EQ(bytes[71], 0);
    EXPECT_EQ(bytes[74], 1);

    // Serial text wins over hex, byte for byte with its NULs, then the zero fill.
    fake->Deliver(longKey, Pkt(PT_SERIAL_TEXT, {'a', 0, 'b'}));
    bytes = Read(dev);
    const std::uint8_t serial[20] = {'a', 0, 'b'};
    EXPECT_EQ(std::memcmp(&bytes[11], serial, 20), 0);
    fake->Deliver(longKey, Pkt(PT_SERIAL_TEXT, Bytes(32, 'z')));
    bytes = Read(dev);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[11]), 20), std::string(20, 'z'));
    EXPECT_EQ(bytes[31], 'k');  // serial never runs into the peer field
}

}  // namespace
}  // namespace canwire::internal::testing
