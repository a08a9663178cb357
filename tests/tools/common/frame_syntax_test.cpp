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

// One accepted text with the fields ParseFrame must fill from it and the text FormatFrame must
// then give back. The two texts may differ: the canonical form drops dots and writes hex digits in
// upper case, so 12345678#11.22.33 comes back as 12345678#112233.
struct FrameCase {
    const char* text;
    std::uint32_t id;
    bool extended;
    bool remote;
    std::uint8_t length;
    Bytes data;
    const char* canonical;  // FormatFrame of the parsed frame
};

// The number of identifier digits, not the value, picks the format: 00000001 is an extended frame
// with identifier 1, while 123 is a standard one. FormatFrame therefore has to keep all eight
// digits, or the text would read back as another frame. After R stands a length and no data:
// 123#R3 has length 3 and no bytes, and a bare R means length 0.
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
    // One dot before or after a byte, as cansend takes it.
    {"123#.11", 0x123, false, false, 1, {0x11}, "123#11"},
    {"123#11.", 0x123, false, false, 1, {0x11}, "123#11"},
    {"123#.", 0x123, false, false, 0, {}, "123#"},
};

TEST(ParseFrame, AcceptsCansendSyntaxAndFormatsItBack) {
    for (const auto& c : kGoodFrames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        // Fills the record with a non-zero pattern first, so that a field ParseFrame forgets to
        // write shows up as 0x5A instead of passing as a lucky zero.
        std::memset(&frame, 0x5A, sizeof frame);
        std::string error;
        ASSERT_TRUE(ParseFrame(c.text, frame, error)) << error;
        EXPECT_EQ(frame.id, c.id);
        EXPECT_EQ(frame.isExtended, c.extended ? 1 : 0);
        EXPECT_EQ(frame.isRemote, c.remote ? 1 : 0);
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.sendMode, 0);
        // Checks all eight bytes, not just the first length ones. For 123#1122 bytes 0 and 1 are
        // 0x11 and 0x22, and bytes 2 to 7 must have been cleared from the 0x5A pattern. Remote
        // rows list no data, so all eight must be 0 there.
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frame.data[i], i < c.data.size() ? c.data[i] : 0) << i;
        EXPECT_EQ(FormatFrame(frame), c.canonical);
        CanFrame again{};
        ASSERT_TRUE(ParseFrame(FormatFrame(frame), again, error)) << error;
        // Compares the whole records. One began as 0x5A bytes and the other did not, so they match
        // only if ParseFrame sets the same bytes whatever the record held before, including any
        // that the checks above don't look at.
        EXPECT_EQ(std::memcmp(&again, &frame, sizeof frame), 0);
    }
}

// A refused text, shared by the tables for frames, filters and filter sets. Since only a fragment
// of the message is compared, the wording around it can change without touching the tables.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

// Each row breaks one rule and keeps the earlier ones, so that the expected complaint is the one
// reported. 800 has the right number of digits but exceeds 7FF; 12G also has three characters, so
// the complaint is about the G and not the count. In 123#1.122 the digits are even in number, yet
// the dot cuts a byte in half.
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
    // Two dots in a row leave out a byte: cansend refuses them too.
    {"123#11..22", "an empty byte between two dots"},
    {"123#..", "an empty byte between two dots"},
    {"12345678#11.22..", "an empty byte between two dots"},
    {"123#..11", "an empty byte between two dots"},
    {"123#010203040506070809", "more than 8 data bytes"},
    {"123##1", "CAN FD"},
    {"123#R9", "one length digit 0 to 8"},
    {"123#R12", "one length digit 0 to 8"},
};

TEST(ParseFrame, RefusesBadInputWithAMessageNamingTheFault) {
    for (const auto& c : kBadFrames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        // A value that none of the rows contains, so a write to the record before the text is
        // fully checked would be noticed below.
        frame.id = 0xABCD;
        std::string error;
        EXPECT_FALSE(ParseFrame(c.text, frame, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Besides the reason, the message must quote the whole argument, not just the bad part:
        // for 800# it holds '800#' as well as the 800 in the reason.
        EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
        EXPECT_EQ(frame.id, 0xABCDu) << "a refused frame leaves the record alone";
    }
}

TEST(FormatFrame, ShowsAtMostEightBytesOfALongReceivedLength) {
    CanFrame frame{};
    frame.id = 0x10;
    // A received length can be larger than the eight bytes a record holds, so FormatFrame has to
    // stop at eight rather than trust this field. The expected text also shows the identifier 0x10
    // padded to three digits, 010.
    frame.length = 12;
    for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(FormatFrame(frame), "010#0001020304050607");
}

// A frame as candump's examples name them: "123", "x123" (extended), "r123"
// (remote), "xr123" (both).
CanFrame FrameNamed(const std::string& name) {
    // Length and data stay zero, since the filters tested with these frames look at the identifier
    // and its format only.
    CanFrame frame{};
    std::size_t i = 0;
    // Takes the prefix letters in either order and stops at the first other character. Neither x
    // nor r is a hex digit, so the prefix can't swallow part of the identifier: xr123 sets both
    // flags and leaves 123.
    for (; i < name.size() && (name[i] == 'x' || name[i] == 'r'); ++i)
        (name[i] == 'x' ? frame.isExtended : frame.isRemote) = 1;
    // Throws if no hex digit follows the prefix, so the tables must give each named frame an
    // identifier.
    frame.id = static_cast<std::uint32_t>(std::stoul(name.substr(i), nullptr, 16));
    return frame;
}

TEST(ParseFilter, MatchesTheCanIdWithItsFlagBitsLikeCandump) {
    struct Case {
        const char* filter;
        const char* frame;
        bool passes;
    };
    // A filter passes when frame and filter agree in the bits of the mask, and ~ turns the result
    // round. With 100:700, 1FF masked gives 100 and passes, 200 gives 200 and fails. The format
    // takes part as bit 31 (extended) and bit 30 (remote): x123 counts as 80000123, which under
    // C00007FF is not 123. Eight identifier digits imply bit 31, which is why 00000123:DFFFFFFF
    // passes x123 but not 123.
    const Case cases[] = {
        {"100:700", "100", true},   {"100:700", "1FF", true},     {"100:700", "200", false},
        {"123:7FF", "123", true},   {"123:7FF", "124", false},    {"123~7FF", "123", false},
        {"123~7FF", "124", true},   {"0:0", "x1FFFFFFF", true},   {"0~0", "123", false},
        // candump's own examples: 123:7FF includes extended and remote frames ...
        {"123:7FF", "x123", true},  {"123:7FF", "r123", true},    {"123:7FF", "xr123", true},
        // ... 123:C00007FF only the standard data frame ...
        {"123:C00007FF", "123", true},         {"123:C00007FF", "x123", false},
        {"123:C00007FF", "r123", false},       {"123:C00007FF", "xr123", false},
        // ... and an 8-digit identifier with DFFFFFFF only the extended data frame.
        {"12345678:DFFFFFFF", "x12345678", true},  {"12345678:DFFFFFFF", "12345678", false},
        {"12345678:DFFFFFFF", "xr12345678", false}, {"12345678:DFFFFFFF", "x12345679", false},
        {"00000123:DFFFFFFF", "x123", true},       {"00000123:DFFFFFFF", "123", false},
        // Without the flag bits in the mask the format does not matter.
        {"12345678:1FFFFFFF", "x12345678", true},  {"12345678:1FFFFFFF", "12345678", true},
        {"12345678:1FFFFFFF", "x12345679", false},
        // The flag bits written into the identifier: remote frames only, or none.
        {"40000000:40000000", "r7FF", true},   {"40000000:40000000", "7FF", false},
        {"C0000123:C00007FF", "xr123", true},  {"C0000123:C00007FF", "r123", false},
        {"0:40000000", "xr1", false},          {"0:40000000", "x1", true},
        // The error flag is taken out of the mask.
        {"123:200007FF", "123", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " frame " + c.frame);
        Filter filter;
        std::string error;
        ASSERT_TRUE(ParseFilter(c.filter, filter, error)) << error;
        EXPECT_EQ(filter.Passes(FrameNamed(c.frame)), c.passes);
    }
}

TEST(ParseFilter, RefusesBadFilters) {
    // 123 has no separator at all, while 123: has one with an empty mask, and the two get
    // different messages. 20000000 is refused as an identifier although 40000000 and C0000123 are
    // accepted above: only the extended and remote bits may be written into it.
    const BadCase cases[] = {
        {"123", "expected ID:MASK, ID~MASK, #ERRMASK or j"},
        {"12G:7FF", "identifier '12G' is not hexadecimal"},
        {"123:", "mask '' is not hexadecimal"},
        {"123:123456789", "more than 8 hex digits"},
        {"20000000:0", "larger than 1FFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Filter filter;
        std::string error;
        EXPECT_FALSE(ParseFilter(c.text, filter, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(FilterSet, JoinErrorMasksAndTheirDefaults) {
    struct Case {
        std::vector<std::string> set;
        const char* frame;  // or "" for none
        bool framePasses;
        // An error class is tested apart from the data frame, because the two are decided
        // separately: the filters rule over frames, the error mask over classes.
        std::uint32_t errorClass;  // or 0 for none
        bool errorPasses;
    };
    // Without j one matching filter is enough: 234 fails 100:700 but passes 200:700. With j, 223
    // passes 123:0FF (both give 23) yet fails 100:700, so it is refused, and j works the same
    // wherever it stands in the list. 0~0 matches no frame, since a zero mask agrees with
    // everything and ~ inverts that. An error class passes if it shares a bit with the mask: 100
    // and FF share none.
    const Case cases[] = {
        {{}, "123", true, 0x080, true},
        {{"100:700", "200:700"}, "234", true, 0x004, true},
        // j: every filter must pass (candump's logical AND).
        {{"100:700", "123:0FF", "j"}, "123", true, 0, false},
        {{"100:700", "123:0FF", "J"}, "223", false, 0, false},
        {{"j", "100:700", "123:0FF"}, "124", false, 0, false},
        // #ERRMASK chooses error classes; data frames unaffected.
        {{"#FFFFFFFF"}, "7FF", true, 0x040, true},
        {{"#000000FF"}, "", false, 0x100, false},
        {{"#000000FF"}, "", false, 0x080, true},
        {{"#0"}, "", false, 0x080, false},
        // candump -l any,0~0,#FFFFFFFF: error frames but no data frames.
        {{"0~0", "#FFFFFFFF"}, "123", false, 0x008, true},
        {{"0:0", "#FFFFFFFF"}, "x123", true, 0x008, true},
        // The last error mask given holds.
        {{"#0", "#4"}, "", false, 0x004, true},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& word : c.set) name += word + " ";
        SCOPED_TRACE(name);
        FilterSet set;
        std::string error;
        ASSERT_TRUE(ParseFilterSet(c.set, set, error)) << error;
        // An empty name would make FrameNamed throw, so rows that only test error classes skip
        // this check.
        if (*c.frame != '\0') {
            EXPECT_EQ(set.PassesFrame(FrameNamed(c.frame)), c.framePasses);
        }
        if (c.errorClass != 0) {
            EXPECT_EQ(set.PassesErrorClass(c.errorClass), c.errorPasses);
        }
    }
}

TEST(FilterSet, RefusesBadWordsAndStaysUnchanged) {
    const BadCase cases[] = {
        {"#", "error mask '' is not 1 to 8 hex digits"},
        {"#FG", "error mask 'FG' is not 1 to 8 hex digits"},
        {"#123456789", "is not 1 to 8 hex digits"},
        {"jj", "expected ID:MASK, ID~MASK, #ERRMASK or j"},
        {"x", "expected ID:MASK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FilterSet set;
        std::string error;
        // A valid filter comes first, so the failure happens after something has already been
        // read. The set must still be empty afterwards, which means nothing is stored until every
        // word has been accepted.
        EXPECT_FALSE(ParseFilterSet({"123:7FF", c.text}, set, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(set.Empty());
    }
}

TEST(PassesAny, NoFilterPassesAllAndSeveralFiltersAreAlternatives) {
    CanFrame a{};
    a.id = 0x100;
    CanFrame b{};
    b.id = 0x200;
    CanFrame c{};
    c.id = 0x300;
    // An empty list means no restriction, not that nothing matches.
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

// All 32 bits may be used here; limits such as 7FF or 1FFFFFFF are not applied by this function.
// The forms 0x10 and -1, which the standard strtoul would take, are refused, and a refusal leaves
// the value as it was.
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
    // No name is true for both functions: can1 has a number, so LooksLikeInterface says no, while
    // can1000 and vcan0 are names without a usable number. Frames, filters and the empty text are
    // false for both, so a caller can tell them from a mistyped interface.
    const Case cases[] = {
        {"can0", true, 0, false},     {"can1", true, 1, false},      {"can255", true, 255, false},
        {"can", false, 0, true},      {"can1000", false, 0, true},   {"vcan0", false, 0, true},
        {"slcan1", false, 0, true},   {"any", false, 0, true},       {"can0,123:7FF", false, 0, false},
        {"123#11", false, 0, false},  {"123:7FF", false, 0, false},  {"abc#", false, 0, false},
        {"1can", false, 0, false},    {"", false, 0, false},         {"can-1", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Stays 77 for names that are refused, which shows that the number is written only on
        // success.
        std::uint32_t number = 77;
        EXPECT_EQ(ParseCanInterface(c.text, number), c.isCan);
        EXPECT_EQ(number, c.isCan ? c.number : 77u);
        EXPECT_EQ(LooksLikeInterface(c.text), c.looksLikeInterface);
    }
}

}  // namespace
