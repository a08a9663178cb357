// Unit tests of the can-utils frame syntax: cansend frames, candump filters, hex
// bytes and interface names.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/common/frame_syntax.h"

using namespace canwire::tools;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
    const char* text;
    std::uint32_t id;
    bool extended;
    bool remote;
    std::uint8_t length;
    Bytes data;
    const char* canonical;  // FormatFrame of the parsed frame
};

const FrameCase kGoodFrames[] = {
    {"123#1122", 0x123, false, false, 2, {0x11, 0x22}, "123#1122"},
    {"12345678#11.22.33", 0x12345678, true, false, 3, {0x11, 0x22, 0x33}, "12345678#112233"},
    {"123#", 0x123, false, false, 0, {}, "123#"},
    {"7FF#0102030405060708", 0x7FF, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}, "7FF#0102030405060708"},
    {"1FFFFFFF#", 0x1FFFFFFF, true, false, 0, {}, "1FFFFFFF#"},
    {"00000001#aa", 0x1, true, false, 1, {0xAA}, "00000001#AA"},
    {"000#00", 0x0, false, false, 1, {0x00}, "000#00"},
    {"1ab#R", 0x1AB, false, true, 0, {}, "1AB#R"},
    {"123#R3", 0x123, false, true, 3, {}, "123#R3"},
    {"12345678#r8", 0x12345678, true, true, 8, {}, "12345678#R8"},
};

TEST(ParseFrame, AcceptsCansendSyntaxAndFormatsItBack) {
    for (const auto& c : kGoodFrames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        std::memset(&frame, 0x5A, sizeof frame);
        std::string error;
        ASSERT_TRUE(ParseFrame(c.text, frame, error)) << error;
        EXPECT_EQ(frame.id, c.id);
        EXPECT_EQ(frame.isExtended, c.extended ? 1 : 0);
        EXPECT_EQ(frame.isRemote, c.remote ? 1 : 0);
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.sendMode, 0);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frame.data[i], i < c.data.size() ? c.data[i] : 0) << i;
        EXPECT_EQ(FormatFrame(frame), c.canonical);
        CanFrame again{};
        ASSERT_TRUE(ParseFrame(FormatFrame(frame), again, error)) << error;
        EXPECT_EQ(std::memcmp(&again, &frame, sizeof frame), 0);
    }
}

struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

const BadCase kBadFrames[] = {
    {"1231122", "missing '#'"},
    {"#11", "missing identifier"},
    {"12#11", "3 hex digits (standard) or 8 (extended)"},
    {"1234#11", "3 hex digits (standard) or 8 (extended)"},
    {"123456789#", "3 hex digits (standard) or 8 (extended)"},
    {"800#", "standard identifier 800 is larger than 7FF"},
    {"20000000#", "extended identifier 20000000 is larger than 1FFFFFFF"},
    {"12G#11", "identifier '12G' is not hexadecimal"},
    {"123#112", "a byte needs two hex digits"},
    {"123#1.122", "a byte needs two hex digits"},
    {"123#11Z2", "'Z' is not a hex digit"},
    {"123#010203040506070809", "more than 8 data bytes"},
    {"123##1", "CAN FD"},
    {"123#R9", "one length digit 0 to 8"},
    {"123#R12", "one length digit 0 to 8"},
};

TEST(ParseFrame, RefusesBadInputWithAMessageNamingTheFault) {
    for (const auto& c : kBadFrames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        frame.id = 0xABCD;
        std::string error;
        EXPECT_FALSE(ParseFrame(c.text, frame, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
        EXPECT_EQ(frame.id, 0xABCDu) << "a refused frame leaves the record alone";
    }
}

TEST(FormatFrame, ShowsAtMostEightBytesOfALongReceivedLength) {
    CanFrame frame{};
    frame.id = 0x10;
    frame.length = 12;
    for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(FormatFrame(frame), "010#0001020304050607");
}

TEST(ParseFilter, MasksLikeCandump) {
    struct Case {
        const char* filter;
        std::uint32_t id;
        bool passes;
    };
    const Case cases[] = {
        {"100:700", 0x100, true},      {"100:700", 0x1FF, true},     {"100:700", 0x200, false},
        {"123:7FF", 0x123, true},      {"123:7FF", 0x124, false},    {"123~7FF", 0x123, false},
        {"123~7FF", 0x124, true},      {"0:0", 0x1FFFFFFF, true},    {"12345678:1FFFFFFF", 0x12345678, true},
        {"12345678:1FFFFFFF", 0x12345679, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " id " + std::to_string(c.id));
        Filter filter;
        std::string error;
        ASSERT_TRUE(ParseFilter(c.filter, filter, error)) << error;
        CanFrame frame{};
        frame.id = c.id;
        EXPECT_EQ(filter.Passes(frame), c.passes);
    }
}

TEST(ParseFilter, RefusesBadFilters) {
    const BadCase cases[] = {
        {"123", "expected ID:MASK or ID~MASK"},
        {"12G:7FF", "identifier '12G' is not hexadecimal"},
        {"123:", "mask '' is not hexadecimal"},
        {"123:123456789", "more than 8 hex digits"},
        {"20000000:0", "larger than 1FFFFFFF"},
        {"#FFFFFFFF", "error-mask filters are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Filter filter;
        std::string error;
        EXPECT_FALSE(ParseFilter(c.text, filter, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(PassesAny, NoFilterPassesAllAndSeveralFiltersAreAlternatives) {
    CanFrame a{};
    a.id = 0x100;
    CanFrame b{};
    b.id = 0x200;
    CanFrame c{};
    c.id = 0x300;
    EXPECT_TRUE(PassesAny({}, a));
    Filter f1;
    Filter f2;
    std::string error;
    ASSERT_TRUE(ParseFilter("100:7FF", f1, error));
    ASSERT_TRUE(ParseFilter("200:7FF", f2, error));
    EXPECT_TRUE(PassesAny({f1, f2}, a));
    EXPECT_TRUE(PassesAny({f1, f2}, b));
    EXPECT_FALSE(PassesAny({f1, f2}, c));
}

TEST(ParseHexId, OneToEightHexDigits) {
    std::uint32_t value = 5;
    EXPECT_TRUE(ParseHexId("7ff", value));
    EXPECT_EQ(value, 0x7FFu);
    EXPECT_TRUE(ParseHexId("FFFFFFFF", value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    for (const char* bad : {"", "123456789", "12G", "0x10", "-1"}) {
        SCOPED_TRACE(bad);
        value = 5;
        EXPECT_FALSE(ParseHexId(bad, value));
        EXPECT_EQ(value, 5u);
    }
}

TEST(InterfaceNames, CanNGivesItsNumberAndOtherNamesAreRecognised) {
    struct Case {
        const char* text;
        bool isCan;
        std::uint32_t number;
        bool looksLikeInterface;
    };
    const Case cases[] = {
        {"can0", true, 0, false},     {"can1", true, 1, false},      {"can255", true, 255, false},
        {"can", false, 0, true},      {"can1000", false, 0, true},   {"vcan0", false, 0, true},
        {"slcan1", false, 0, true},   {"any", false, 0, true},       {"can0,123:7FF", false, 0, false},
        {"123#11", false, 0, false},  {"123:7FF", false, 0, false},  {"abc#", false, 0, false},
        {"1can", false, 0, false},    {"", false, 0, false},         {"can-1", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t number = 77;
        EXPECT_EQ(ParseCanInterface(c.text, number), c.isCan);
        EXPECT_EQ(number, c.isCan ? c.number : 77u);
        EXPECT_EQ(LooksLikeInterface(c.text), c.looksLikeInterface);
    }
}

}  // namespace
