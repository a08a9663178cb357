// Unit tests of the command-line parsers: frame syntax, filters, numbers, ports,
// addresses, channel lists, option parsing and the device options.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/cli/cli_parse.h"

using namespace canwire::cli;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One accepted text with every field it must set. A remote frame can have a length without data:
// "123#R3" has length 3 and an empty data list.
struct FrameCase {
    const char* text;
    std::uint32_t id;
    bool extended;
    bool remote;
    std::uint8_t length;
    Bytes data;
    const char* canonical;  // FormatFrame of the parsed frame
};

// The number of digits picks the format, not the value: "00000001" is extended with identifier 1,
// while "000" is standard. The last column differs from the text where the input is loose: dots
// between bytes go away, lower case becomes upper case, and an R without a digit means length 0
// and is printed without one.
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
        // The record starts full of 0x5A, so a field that ParseFrame forgets to write keeps that
        // value. This is what gives the checks for zero below their force, for example sendMode
        // and the unused data bytes.
        std::memset(&frame, 0x5A, sizeof frame);
        std::string error;
        ASSERT_TRUE(ParseFrame(c.text, frame, error)) << error;
        EXPECT_EQ(frame.id, c.id);
        EXPECT_EQ(frame.isExtended, c.extended ? 1 : 0);
        EXPECT_EQ(frame.isRemote, c.remote ? 1 : 0);
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.sendMode, 0);
        // All eight bytes are checked, not just the first `length`: past the given data they must
        // be 0, and for a remote frame that means all of them.
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frame.data[i], i < c.data.size() ? c.data[i] : 0) << i;
        EXPECT_EQ(FormatFrame(frame), c.canonical);
        CanFrame again{};
        ASSERT_TRUE(ParseFrame(FormatFrame(frame), again, error)) << error;
        // The first record began as 0x5A and the second as zeros. They can be equal byte for byte
        // only if ParseFrame sets the whole record, including the fields not checked one by one
        // above.
        EXPECT_EQ(std::memcmp(&again, &frame, sizeof frame), 0);
    }
}

// A refused text and part of its error message, shared by the tests of several parsers below. Most
// of them search for the fragment, so the wording around it may change freely.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

// Each row breaks one rule. Some sit right at a limit: 800 is 7FF + 1, 20000000 is 1FFFFFFF + 1,
// and R9 is one above the longest length. In "1.122" the dot leaves the first byte with a single
// digit, though dots between whole bytes are fine. A second '#' is the CAN FD form, which gets its
// own message.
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
        // A value that none of the bad texts contains, so a parser that writes the identifier
        // before it has checked the rest is caught at the end of the loop.
        frame.id = 0xABCD;
        std::string error;
        EXPECT_FALSE(ParseFrame(c.text, frame, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The message must also quote the whole input, not just the faulty part, so that a user
        // who gave several frames can tell which one was refused.
        EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
        EXPECT_EQ(frame.id, 0xABCDu) << "a refused frame leaves the record alone";
    }
}

TEST(FormatFrame, ShowsAtMostEightBytesOfALongReceivedLength) {
    CanFrame frame{};
    frame.id = 0x10;
    // A classic CAN length code can be above 8 although the frame holds only eight bytes. Printing
    // by the raw length of 12 would read four bytes past the data array.
    frame.length = 12;
    for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(FormatFrame(frame), "010#0001020304050607");
}

// --- filters -------------------------------------------------------------------

TEST(ParseFilter, MasksLikeCandump) {
    // Only the identifier is set, so the frames here stay marked as standard even with a 29-bit
    // identifier. These cases therefore test the masked comparison of identifiers and not the
    // frame format.
    struct Case {
        const char* filter;
        std::uint32_t id;
        bool passes;
    };
    // Both sides are masked before they are compared: 1FF & 700 is 100, which equals 100 & 700, so
    // it passes, while 200 & 700 is 200 and fails. The '~' form turns the result round. A mask of
    // 0 leaves nothing to compare, so "0:0" lets every identifier through.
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
    // The identifier is checked against its limit even when the mask would ignore it, as in
    // "20000000:0". An empty mask is an error and does not count as 0.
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
    // An empty list passes everything. Without this special case, "at least one filter matches"
    // would be false for no filters and would hide all traffic.
    EXPECT_TRUE(PassesAny({}, a));
    Filter f1;
    Filter f2;
    std::string error;
    ASSERT_TRUE(ParseFilter("100:7FF", f1, error));
    ASSERT_TRUE(ParseFilter("200:7FF", f2, error));
    EXPECT_TRUE(PassesAny({f1, f2}, a));
    EXPECT_TRUE(PassesAny({f1, f2}, b));
    // The refused frame shows that the list really selects: 300 equals neither 100 nor 200 under
    // the full 7FF mask.
    EXPECT_FALSE(PassesAny({f1, f2}, c));
}

// --- numbers, ports, addresses ----------------------------------------------------

TEST(ParseUnsigned, DecimalWithinItsLimit) {
    std::uint64_t value = 0;
    std::string error;
    EXPECT_TRUE(ParseUnsigned("0", 10, "-n", value, error));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(ParseUnsigned("65535", 65535, "-n", value, error));
    EXPECT_EQ(value, 65535u);
    // The largest 64-bit value must still be accepted, so the overflow check may not refuse the
    // number that just fits.
    EXPECT_TRUE(ParseUnsigned("18446744073709551615", UINT64_MAX, "-n", value, error));
    EXPECT_EQ(value, UINT64_MAX);
    // Text that is no plain decimal number and a number above the limit get different messages.
    // The twenty nines exceed 64 bits and must be reported as too large, not wrapped round to a
    // small value that passes. "0x10" is refused as a whole rather than read as 0 or as hex.
    const BadCase bad[] = {{"65536", "-n: '65536' is larger than 65535"},
                           {"-1", "-n: '-1' is not a number"},
                           {"", "-n: '' is not a number"},
                           {"1x", "-n: '1x' is not a number"},
                           {"0x10", "is not a number"},
                           {"9", "-n: '9' is larger than"},
                           {"99999999999999999999", "is larger than"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // Set again for each row, so that the last check in the loop shows that this very call
        // left the output alone.
        value = 7;
        // With limit 8 the row "9" goes over on its first digit, where a check made only when
        // further digits are added would miss it. The other rows keep the limit 65535.
        const std::uint64_t max = std::string(c.text) == "9" ? 8 : 65535;  // a single digit above the limit
        EXPECT_FALSE(ParseUnsigned(c.text, max, "-n", value, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(value, 7u);
    }
}

TEST(ParseSeconds, WholeAndFractionalSeconds) {
    double s = 0;
    std::string error;
    EXPECT_TRUE(ParseSeconds("1.5", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 1.5);
    EXPECT_TRUE(ParseSeconds("2", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 2.0);
    EXPECT_TRUE(ParseSeconds(".25", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 0.25);
    // Only digits with at most one point are taken, and at least one digit is needed, so "." fails
    // while ".25" is fine. The exponent form "1e3" is refused too, although the standard library's
    // number parsers would read it as 1000.
    for (const char* bad : {"-1", "1.2.3", "abc", "", ".", "1e3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseSeconds(bad, "--duration", s, error));
        EXPECT_NE(error.find("is not a number of seconds"), std::string::npos) << error;
    }
}

TEST(ParsePort, OneTo65535AndZeroOnlyWhenAllowed) {
    std::uint16_t port = 0;
    std::string error;
    EXPECT_TRUE(ParsePort("4001", "--port", false, port, error));
    EXPECT_EQ(port, 4001);
    // The third argument decides whether 0 is a port. The same text "0" is accepted here with true
    // and refused in the loop below with false.
    EXPECT_TRUE(ParsePort("0", "--listen", true, port, error));
    EXPECT_EQ(port, 0);
    // 65536 is the first value that does not fit the 16-bit result. It must be refused before it
    // is narrowed, or it would turn into port 0.
    for (const char* bad : {"0", "65536", "abc", "-5", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParsePort(bad, "--port", false, port, error));
        EXPECT_NE(error.find("--port: '" + std::string(bad) + "' is not a port (1 to 65535)"), std::string::npos)
            << error;
    }
}

TEST(ParseIpv4, FourDecimalPartsUpTo255) {
    std::string error;
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.1.100"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(ParseIpv4(good, "--address", error)) << error;
    }
    // The near misses matter most here: an empty part, a trailing space, a fifth part and a part
    // of four digits whose value is only 1. Host names are refused, so "localhost" does not work
    // in place of 127.0.0.1.
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..2.3", "", "1.2.3.4 ", "0001.2.3.4",
                            "localhost", "-1.2.3.4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseIpv4(bad, "--address", error));
        EXPECT_NE(error.find("is not a dotted IPv4 address"), std::string::npos) << error;
    }
}

TEST(ParseHostPort, DottedHostAndPort) {
    std::string host;
    std::uint16_t port = 0;
    std::string error;
    EXPECT_TRUE(ParseHostPort("127.0.0.1:4001", "--connect", host, port, error));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 4001);
    // Both halves are checked as strictly as on their own. Port 0 is refused here, since there is
    // no flag to allow it.
    const BadCase bad[] = {{"127.0.0.1", "is not HOST:PORT"},
                           {"localhost:1", "is not a dotted IPv4 address"},
                           {"127.0.0.1:0", "is not a port"},
                           {"127.0.0.1:x", "is not a port"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ParseHostPort(c.text, "--connect", host, port, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ParseChannelList, ListsAllAndRangeChecks) {
    std::vector<std::uint32_t> channels;
    std::string error;
    // The second argument is the number of channels on the device, so valid numbers run from 0 to
    // one less: 3 is the highest for 4 channels.
    ASSERT_TRUE(ParseChannelList("0,1,3", 4, channels, error)) << error;
    EXPECT_EQ(channels, (std::vector<std::uint32_t>{0, 1, 3}));
    // The vector still holds 0, 1 and 3 from the call before. The result must be just 0 and 1, so
    // the parser replaces the old content and does not add to it.
    ASSERT_TRUE(ParseChannelList("all", 2, channels, error)) << error;
    EXPECT_EQ(channels, (std::vector<std::uint32_t>{0, 1}));
    // With 2 channels, 2 is the first number out of range. A trailing comma leaves an empty last
    // item, which is refused like the empty list.
    const BadCase bad[] = {{"2", "channel 2 does not exist on a device with 2 channels"},
                           {"0,0", "channel 0 is given twice"},
                           {"", "is not a number"},
                           {"0,", "is not a number"},
                           {"x", "is not a number"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ParseChannelList(c.text, 2, channels, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// --- generated traffic -------------------------------------------------------------

TEST(FrameGenerator, IncrementingIdWrapsAtTheFormatsLimit) {
    // A pattern left at its defaults counts up both the identifier and the data, uses standard
    // identifiers and sends eight bytes. This test and the next rely on that.
    Pattern pattern;
    FrameGenerator generator(pattern);
    std::uint32_t last = 0;
    // These are 0x800 calls, and the first one gives identifier 0, so the last gives 7FF. The next
    // call must start again at 0, because 800 does not fit a standard frame.
    for (int i = 0; i <= 0x7FF; ++i) last = generator.Next().id;
    EXPECT_EQ(last, 0x7FFu);
    EXPECT_EQ(generator.Next().id, 0u);
}

TEST(FrameGenerator, IncrementingDataCountsLittleEndian) {
    Pattern pattern;
    FrameGenerator generator(pattern);
    std::vector<CanFrame> frames;
    // Frame n carries the number n in its data, low byte first. 257 frames are needed to see a
    // carry: frame 256 is 0x100, so byte 0 returns to 0 and byte 1 becomes 1.
    for (int i = 0; i < 257; ++i) frames.push_back(generator.Next());
    EXPECT_EQ(frames[2].data[0], 2);
    EXPECT_EQ(frames[2].length, 8);
    EXPECT_EQ(frames[256].data[0], 0);
    EXPECT_EQ(frames[256].data[1], 1);
}

TEST(FrameGenerator, RandomPatternsRepeatForOneSeedAndStayInRange) {
    std::string error;
    Pattern pattern;
    // The second argument selects extended identifiers. With false, random identifiers must stay
    // at or below 7FF, as checked in the loop.
    ASSERT_TRUE(ParseIdPattern("r", false, pattern, error));
    ASSERT_TRUE(ParseDataPattern("r", pattern, error));
    pattern.seed = 7;
    // Generators a and b are made from the same pattern with seed 7, and only c is made with seed
    // 8. Two generators with equal seeds must give the same frames however their calls are mixed
    // with those of others.
    FrameGenerator a(pattern);
    FrameGenerator b(pattern);
    pattern.seed = 8;
    FrameGenerator c(pattern);
    bool differs = false;
    for (int i = 0; i < 50; ++i) {
        const CanFrame fa = a.Next();
        const CanFrame fb = b.Next();
        const CanFrame fc = c.Next();
        EXPECT_EQ(std::memcmp(&fa, &fb, sizeof fa), 0);
        EXPECT_LE(fa.id, 0x7FFu);
        // One difference in 50 frames is enough. Asking each pair to differ would be wrong,
        // because two seeds may give the same frame now and then.
        differs = differs || std::memcmp(&fa, &fc, sizeof fa) != 0;
    }
    EXPECT_TRUE(differs);
}

TEST(FrameGenerator, FixedPatternsAndTheirLength) {
    std::string error;
    Pattern pattern;
    ASSERT_TRUE(ParseIdPattern("123", false, pattern, error));
    ASSERT_TRUE(ParseDataPattern("DEADBEEF", pattern, error));
    // Without a given length the data decides it: eight hex digits are four bytes.
    CanFrame frame = FrameGenerator(pattern).Next();
    EXPECT_EQ(frame.id, 0x123u);
    EXPECT_EQ(frame.length, 4);
    EXPECT_EQ(frame.data[3], 0xEF);
    // A length counts only together with lengthGiven, and then it goes before the size of the
    // data: 6 instead of 4. What the two extra bytes hold is not checked here.
    pattern.length = 6;
    pattern.lengthGiven = true;
    frame = FrameGenerator(pattern).Next();
    EXPECT_EQ(frame.length, 6);
    EXPECT_FALSE(ParseIdPattern("800", false, pattern, error));
    EXPECT_NE(error.find("larger than 7FF"), std::string::npos) << error;
    // The same text is valid once extended identifiers are chosen, so the limit comes from the
    // flag and not from the number of digits, unlike in ParseFrame.
    EXPECT_TRUE(ParseIdPattern("800", true, pattern, error));
    EXPECT_FALSE(ParseDataPattern("010203040506070809", pattern, error));
    EXPECT_NE(error.find("more than 8 data bytes"), std::string::npos) << error;
}

// --- options -------------------------------------------------------------------

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        // Splits at spaces only, without quotes or escapes. Empty pieces are dropped, so double
        // spaces add no argument and an empty line gives an empty list. A case therefore can't
        // pass an empty argument.
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A small set with one option of each sort: long form only (the 0 stands for no short letter),
// short and long with a value, and a flag without one. The upper-case word is what the
// missing-value message shows in brackets.
const std::vector<OptionDef> kDefs = {
    {"port", 0, true, "PORT", ""},
    {"count", 'n', true, "COUNT", ""},
    {"log", 'L', false, "", ""},
};

TEST(ParseArgs, AcceptsEveryForm) {
    struct Case {
        const char* line;
        const char* name;
        const char* value;
        std::vector<std::string> positional;
    };
    // The pairs show who owns the next word. "-n 5" takes it as a value, even when it starts with
    // a dash as in "-n -3", while the flag "-L" leaves it as a positional argument. After "--"
    // nothing is an option any more, so "-x" is kept as it stands. When an option is repeated, the
    // last value holds.
    const Case cases[] = {
        {"--port 4001", "port", "4001", {}},
        {"--port=4001", "port", "4001", {}},
        {"-n5", "count", "5", {}},
        {"-n 5 123#11", "count", "5", {"123#11"}},
        {"-L 123#11", "log", "", {"123#11"}},
        {"--port 1 --port 2", "port", "2", {}},
        {"--log -- -x", "log", "", {"-x"}},
        {"-n -3", "count", "-3", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParsedArgs args;
        std::string error;
        ASSERT_TRUE(ParseArgs(kDefs, Split(c.line), args, error)) << error;
        // A null pointer would mean that the option was not given. ASSERT ends the test there,
        // before the next line reads through the pointer. A flag that was given has an empty
        // value, not a null one.
        ASSERT_NE(args.Last(c.name), nullptr);
        EXPECT_EQ(*args.Last(c.name), c.value);
        EXPECT_EQ(args.positional, c.positional);
    }
}

TEST(ParseArgs, RefusesUnknownOptionsAndMissingValues) {
    // Short flags can't be joined: "-Lq" is reported as one unknown option, although "-L" exists.
    // A flag also refuses a value given with '='.
    const BadCase cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"-Lq", "unknown option '-Lq'"},
        {"--port", "option --port needs a value (PORT)"},
        {"-n", "option -n needs a value (COUNT)"},
        {"--log=1", "option --log takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedArgs args;
        std::string error;
        EXPECT_FALSE(ParseArgs(kDefs, Split(c.text), args, error));
        // The whole message is compared here, not a fragment, so any change of wording in
        // ParseArgs must be made in the table too.
        EXPECT_EQ(error, c.message);
    }
}

// Runs both stages as a command would: split the words into options, then check their values. A
// failure in either returns false with its message in `error`, so a test can't tell from the
// result which stage refused.
bool ReadOptions(const std::string& line, bool channelList, DeviceOptions& options, std::string& error) {
    ParsedArgs args;
    if (!ParseArgs(DeviceOptionDefs(), Split(line), args, error)) return false;
    return ReadDeviceOptions(args, channelList, options, error);
}

TEST(ReadDeviceOptions, ReadsEverySetting) {
    // One object is used for all three reads, so settings from an earlier call must not show
    // through in a later one.
    DeviceOptions options;
    std::string error;
    ASSERT_TRUE(ReadOptions("--port 4001", false, options, error)) << error;
    EXPECT_FALSE(options.server);
    EXPECT_EQ(options.address, "127.0.0.1");
    EXPECT_EQ(options.port, 4001);
    EXPECT_EQ(options.type, 36u);
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0}));
    ASSERT_TRUE(ReadOptions("--mode server --local-port 5000 --type 47 --index 3 --channel 3", false, options, error))
        << error;
    EXPECT_TRUE(options.server);
    EXPECT_EQ(options.localPort, 5000);
    EXPECT_EQ(options.type, 47u);
    EXPECT_EQ(options.index, 3u);
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{3}));
    // No type is given, so the default 36 with its two channels must hold again. If type 47 were
    // left over from the read above, where channel 3 was valid, "all" would list more than 0 and
    // 1.
    ASSERT_TRUE(ReadOptions("--port 1 --channel all", true, options, error)) << error;
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0, 1}));
}

TEST(ReadDeviceOptions, RefusesBadSettings) {
    // Some rows are valid text in the wrong place. "0,1" is a good list but needs channelList
    // true, and channel 2 fails only because the default type has two channels. Which port is
    // required depends on the mode: --port for a client, --local-port for a server.
    const BadCase cases[] = {
        {"", "client mode needs --port"},
        {"--mode server", "server mode needs --local-port"},
        {"--mode bridge --port 1", "--mode: 'bridge' is neither client nor server"},
        {"--type 40 --port 1", "--type: '40' is not a device type"},
        {"--index 70000 --port 1", "--index: '70000' is larger than 65535"},
        {"--channel 2 --port 1", "channel 2 does not exist on a device with 2 channels"},
        {"--channel 0,1 --port 1", "this command takes a single channel"},
        {"--address 10.0.0 --port 1", "--address: '10.0.0' is not a dotted IPv4 address"},
        {"--port 70000", "--port: '70000' is not a port"},
        {"--mode server --local-port 0", "--local-port: '0' is not a port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceOptions options;
        std::string error;
        EXPECT_FALSE(ReadOptions(c.text, false, options, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
