// The texts learnt from the device alone: which peer is primary, whose serial
// counts, and the limits of each text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_texts.h"

namespace canwire::internal::testing {
namespace {

TEST(DeviceTexts, TheFirstListNamesThePrimaryPeer) {
    DeviceTexts texts;
    EXPECT_EQ(texts.Read().peer, "");
    texts.NoteList("10.0.0.1:4001");
    texts.NoteList("10.0.0.2:4001");
    EXPECT_EQ(texts.Read().peer, "10.0.0.1:4001");
    const std::uint8_t bytes[] = {0x01, 0xAB};
    texts.SerialBytes("10.0.0.2:4001", bytes, sizeof bytes);  // not the primary peer's
    EXPECT_EQ(texts.Read().serial, "");
    texts.SerialBytes("10.0.0.1:4001", bytes, sizeof bytes);
    EXPECT_EQ(texts.Read().serial, "01AB");
    texts.Clear();
    EXPECT_EQ(texts.Read().peer, "");
    EXPECT_EQ(texts.Read().serial, "");
}

TEST(DeviceTexts, SerialTextWinsAndMakesItsSenderPrimary) {
    DeviceTexts texts;
    texts.NoteList("a");
    const std::uint8_t bytes[] = {0x12};
    texts.SerialBytes("a", bytes, sizeof bytes);
    const std::uint8_t text[] = {'C', 'W', 0, 'X'};  // a NUL does not end it
    texts.SerialText("b", text, sizeof text);
    const DeviceTexts::Snapshot snapshot = texts.Read();
    EXPECT_EQ(snapshot.peer, "b");
    EXPECT_EQ(snapshot.serial, std::string("CW\0X", 4));
}

TEST(DeviceTexts, EachTextIsCutToItsLimit) {
    DeviceTexts texts;
    texts.NoteList("a");
    const std::vector<std::uint8_t> bytes(25, 0x5A);
    texts.SerialBytes("a", bytes.data(), bytes.size());
    std::string hex;
    for (std::size_t n = 0; n < DeviceTexts::SERIAL_BYTES_USED; ++n) hex += "5A";
    EXPECT_EQ(texts.Read().serial, hex);  // 20 of the 25 bytes
    const std::vector<std::uint8_t> text(40, 'T');
    texts.SerialText("a", text.data(), text.size());
    EXPECT_EQ(texts.Read().serial, std::string(DeviceTexts::SERIAL_TEXT_USED, 'T'));
}

}  // namespace
}  // namespace canwire::internal::testing
