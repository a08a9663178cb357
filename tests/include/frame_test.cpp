// The value types of the C++ interface: frame checks, cansend text, equality, the
// record layout, the error category and Error's text, and the clock mapping.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "canwire/canwire.hpp"

namespace {

using canwire::errc;
using canwire::Format;
using canwire::Frame;
using namespace std::chrono_literals;

// A received record as the library writes it, with the fields a Frame must not
// mistake for data: a time stamp, send mode 255 and stale bytes past the length.
CanFrame Received(std::uint32_t id, std::uint8_t length, std::uint8_t fill) {
    CanFrame raw{};
    raw.id = id;
    raw.length = length;
    raw.timestamp = 12345;
    raw.hasTimestamp = 1;
    raw.sendMode = 255;
    for (std::uint8_t i = 0; i < 8; ++i) raw.data[i] = static_cast<std::uint8_t>(fill + i);
    return raw;
}

TEST(CxxFrame, TextIsCansendSyntax) {
    CanFrame longer = Received(0x7FF, 12, 0xA0);  // a device may send a length above 8
    struct Case {
        const char* name;
        Frame frame;
        const char* text;
    };
    const Case cases[] = {
        {"standard with data", Frame{0x123, {0x11, 0x22}}, "123#1122"},
        {"no data", Frame{0x7FF, {}}, "7FF#"},
        {"short id padded", Frame{0x5, {0x0A}}, "005#0A"},
        {"extended, 8 digits", Frame{0x1ABCDEF, {0x01}, Format::Extended}, "01ABCDEF#01"},
        {"eight bytes", Frame{0x1, {1, 2, 3, 4, 5, 6, 7, 0xFF}}, "001#01020304050607FF"},
        {"remote", Frame::remote_request(0x123), "123#R"},
        {"remote with length", Frame::remote_request(0x123, 3), "123#R3"},
        {"remote extended", Frame::remote_request(0x1FFFFFFF, 8, Format::Extended), "1FFFFFFF#R8"},
        {"received length 12 shows 8 bytes", Frame{longer}, "7FF#A0A1A2A3A4A5A6A7"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.frame.to_string(), c.text) << c.name;
}

TEST(CxxFrame, ChecksWhatACanFrameCanCarry) {
    const std::array<std::uint8_t, 9> nine{};
    struct Case {
        const char* name;
        void (*build)(const std::array<std::uint8_t, 9>&);
        bool valid;
    };
    const Case cases[] = {
        {"largest standard id", [](auto&) { Frame{0x7FF, {}}; }, true},
        {"standard id of 12 bits", [](auto&) { Frame{0x800, {}}; }, false},
        {"largest extended id", [](auto&) { Frame{0x1FFFFFFF, {}, Format::Extended}; }, true},
        {"extended id of 30 bits", [](auto&) { Frame{0x20000000, {}, Format::Extended}; }, false},
        {"eight data bytes", [](auto& b) { Frame{0x1, b.data(), 8}; }, true},
        {"nine data bytes", [](auto& b) { Frame{0x1, b.data(), 9}; }, false},
        {"remote of length 8", [](auto&) { (void)Frame::remote_request(0x1, 8); }, true},
        {"remote of length 9", [](auto&) { (void)Frame::remote_request(0x1, 9); }, false},
        {"set_data of nine", [](auto& b) { Frame f; f.set_data(b.data(), 9); }, false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(c.build(nine)) << c.name;
            continue;
        }
        try {
            c.build(nine);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const canwire::Error& e) {
            EXPECT_EQ(e.code(), errc::invalid_frame) << c.name;
        }
    }
    // A refused change leaves the frame as it was.
    Frame frame{0x123, {0x11}};
    EXPECT_THROW(frame.set_id(0x800), canwire::Error);
    EXPECT_THROW(frame.set_data(nine.data(), 9), canwire::Error);
    EXPECT_EQ(frame.to_string(), "123#11");
}

TEST(CxxFrame, EqualWhenTheSameFrameOnTheBus) {
    const Frame sent{0x321, {0x01, 0x02, 0x03}};
    CanFrame echo = Received(0x321, 3, 0x01);  // data 01 02 03, then 04..08 past the length
    EXPECT_EQ(Frame{echo}, sent) << "time stamp, send mode and bytes past the length do not count";

    CanFrame marker{};
    marker.reserved[0] = 1;
    struct Case {
        const char* name;
        Frame other;
    };
    const Case cases[] = {
        {"id", Frame{0x322, {0x01, 0x02, 0x03}}},
        {"format", Frame{0x321, {0x01, 0x02, 0x03}, Format::Extended}},
        {"length", Frame{0x321, {0x01, 0x02}}},
        {"a data byte", Frame{0x321, {0x01, 0x02, 0x04}}},
        {"remote", Frame::remote_request(0x321, 3)},
    };
    for (const Case& c : cases) EXPECT_NE(c.other, sent) << c.name;
    EXPECT_NE(Frame{marker}, Frame{}) << "a marker is no empty frame of id 0";
    EXPECT_TRUE(Frame{marker}.marker());
    EXPECT_EQ(Frame::remote_request(0x321, 3), Frame::remote_request(0x321, 3));
}

// A Frame is its record: the fields land at the offsets of CanFrame, and an array
// of Frames is the array of records the library reads and writes.
TEST(CxxFrame, IsTheCRecord) {
    static_assert(sizeof(Frame) == 24);
    Frame frames[2] = {Frame{0x1ABCDEF, {0xAA, 0xBB}, Format::Extended}, Frame::remote_request(0x12, 2)};
    const CanFrame* raw = Frame::to_raw(frames);
    EXPECT_EQ(static_cast<const void*>(raw), static_cast<const void*>(&frames[0]));
    std::uint8_t bytes[48];
    std::memcpy(bytes, raw, sizeof bytes);
    const std::uint8_t first[24] = {0xEF, 0xCD, 0xAB, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t second[24] = {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, first, 24), 0);
    EXPECT_EQ(std::memcmp(bytes + 24, second, 24), 0);

    const CanFrame received = Received(0x55, 2, 0x10);
    const Frame frame{received};
    EXPECT_EQ(std::memcmp(&frame.raw(), &received, sizeof received), 0) << "taken as it is";
    EXPECT_EQ(frame.timestamp(), 12345u);
    EXPECT_TRUE(frame.has_timestamp());
    ASSERT_EQ(frame.data().size(), 2u);
    EXPECT_EQ(frame.data()[1], 0x11);
    const Frame remote = Frame::remote_request(0x1, 5);
    EXPECT_TRUE(remote.data().empty()) << "a remote frame carries no data";
}

TEST(CxxError, CategoryCodesAndText) {
    std::error_code refused = errc::refused;
    EXPECT_EQ(refused.category().name(), std::string("canwire"));
    EXPECT_EQ(refused.value(), CANWIRE_LINK_REFUSED) << "link causes keep the values of LinkStatus.lastError";
    EXPECT_EQ(refused.message(), "connection refused");
    EXPECT_NE(std::error_code(errc::not_open), std::error_code(errc::not_sent));
    EXPECT_FALSE(std::error_code(errc::not_open).message().empty());

    const canwire::Error withReason(errc::refused, "cannot start channel 0 of device 47/0",
                                    "connection refused by 127.0.0.1:4001");
    EXPECT_STREQ(withReason.what(), "cannot start channel 0 of device 47/0: connection refused by 127.0.0.1:4001");
    EXPECT_STREQ(withReason.reason(), "connection refused by 127.0.0.1:4001");
    EXPECT_EQ(withReason.code(), errc::refused);

    const canwire::Error withoutReason(errc::not_open, "cannot send on channel 1 of device 36/2");
    EXPECT_STREQ(withoutReason.what(), "cannot send on channel 1 of device 36/2: the device is not open");
    EXPECT_STREQ(withoutReason.reason(), "");
    static_assert(std::is_base_of<std::system_error, canwire::Error>::value);
    static_assert(std::is_nothrow_copy_constructible<canwire::Error>::value);
}

// host_time + (int32_t)(s - device_stamp) * 100 us * (1 - drift_ppb / 1e9)
TEST(CxxClockSync, MapsStampsToHostTime) {
    const auto base = std::chrono::system_clock::time_point(1'700'000'000'000'000us);
    struct Case {
        const char* name;
        std::uint32_t deviceStamp;
        std::int32_t driftPpb;
        std::uint32_t stamp;
        std::chrono::microseconds offset;
    };
    const Case cases[] = {
        {"same stamp", 1000, 0, 1000, 0us},
        {"10 ticks later", 1000, 0, 1010, 1000us},
        {"10 ticks earlier", 1000, 0, 990, -1000us},
        {"across the wrap", 0xFFFFFFF6u, 0, 0x00000000u, 1000us},
        {"before the wrap", 0x00000005u, 0, 0xFFFFFFFBu, -1000us},
        {"device 0.1 % fast", 0, 1'000'000, 10000, 999'000us},
        {"device 0.1 % slow", 0, -1'000'000, 10000, 1'001'000us},
    };
    for (const Case& c : cases) {
        const canwire::ClockSync sync{c.deviceStamp, 1, base, c.driftPpb};
        EXPECT_EQ(sync.to_host(c.stamp) - base, c.offset) << c.name;
    }
}

}  // namespace

namespace {

// A received frame names its connection by the serial's low 16 bits minus 1 in
// reserved[1..2]; the layer takes the nearest serial at or below the newest.
TEST(CxxClockSync, FrameNamesItsConnection) {
    struct Case {
        const char* name;
        std::uint16_t tag;
        std::uint32_t newest;
        std::uint32_t serial;
    };
    const Case cases[] = {
        {"no connection yet", 0, 0, 0},
        {"the first connection", 0, 1, 1},
        {"the newest", 6, 7, 7},
        {"an earlier one", 4, 7, 5},
        {"past 16 bits", 0x116E, 70000, 69999},
        {"the newest, past 16 bits", 0x116F, 70000, 70000},
        {"ahead of the newest", 9, 5, 0},
    };
    for (const Case& c : cases) {
        CanFrame raw{};
        raw.reserved[1] = static_cast<std::uint8_t>(c.tag & 0xFF);
        raw.reserved[2] = static_cast<std::uint8_t>(c.tag >> 8);
        EXPECT_EQ(canwire::detail::frame_connection(raw, c.newest), c.serial) << c.name;
    }
}

}  // namespace
