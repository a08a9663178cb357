// Unit tests of the number and address syntax: decimal numbers, seconds, ports,
// IPv4 addresses, HOST:PORT, channel lists and device types.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/number_syntax.h"

using namespace canwire::tools;

namespace {

// The parsers are given the option's name along with the text, so a fragment that begins with a
// name, such as -n:, also checks that the message says which option was wrong.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

// The limit itself is still accepted, as 65535 with limit 65535 shows. The largest 64-bit number
// has to come through exactly, so the overflow check must not refuse it one step too early.
TEST(ParseUnsigned, DecimalWithinItsLimit) {
    std::uint64_t value = 0;
    std::string error;
    EXPECT_TRUE(ParseUnsigned("0", 10, "-n", value, error));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(ParseUnsigned("65535", 65535, "-n", value, error));
    EXPECT_EQ(value, 65535u);
    EXPECT_TRUE(ParseUnsigned("18446744073709551615", UINT64_MAX, "-n", value, error));
    EXPECT_EQ(value, UINT64_MAX);
    // Text that isn't purely digits is not a number, which covers signs, the empty text and the 0x
    // form. The last row doesn't even fit in 64 bits, and it must still be reported as too large
    // rather than wrap round or be called no number.
    const BadCase bad[] = {{"65536", "-n: '65536' is larger than 65535"},
                           {"-1", "-n: '-1' is not a number"},
                           {"", "-n: '' is not a number"},
                           {"1x", "-n: '1x' is not a number"},
                           {"0x10", "is not a number"},
                           {"9", "-n: '9' is larger than"},
                           {"99999999999999999999", "is larger than"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // Set anew for each row, so that a value written by a failed call can't go unseen.
        value = 7;
        // The other rows have several digits or no valid ones. 9 against 8 shows that the limit
        // holds for the very first digit too.
        const std::uint64_t max = std::string(c.text) == "9" ? 8 : 65535;  // a single digit above the limit
        EXPECT_FALSE(ParseUnsigned(c.text, max, "-n", value, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(value, 7u);
    }
}

// A leading zero may be left out, so .25 is accepted, but a dot needs at least one digit beside
// it. Signs and exponents are refused even where the standard strtod would take them.
TEST(ParseSeconds, WholeAndFractionalSeconds) {
    double s = 0;
    std::string error;
    EXPECT_TRUE(ParseSeconds("1.5", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 1.5);
    EXPECT_TRUE(ParseSeconds("2", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 2.0);
    EXPECT_TRUE(ParseSeconds(".25", "--duration", s, error));
    EXPECT_DOUBLE_EQ(s, 0.25);
    for (const char* bad : {"-1", "1.2.3", "abc", "", ".", "1e3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseSeconds(bad, "--duration", s, error));
        EXPECT_NE(error.find("is not a number of seconds"), std::string::npos) << error;
    }
}

TEST(ParseDecimal, FractionsAsCangensGapTakesThem) {
    double value = 7;
    std::string error;
    EXPECT_TRUE(ParseDecimal("0.5", "-g", value, error));
    EXPECT_DOUBLE_EQ(value, 0.5);
    EXPECT_TRUE(ParseDecimal("200", "-g", value, error));
    EXPECT_DOUBLE_EQ(value, 200.0);
    // The dot is the only decimal sign, whatever the locale, so 0,5 is refused. The last text has
    // digits only but too many of them, and it gets the same message as the others instead of one
    // about size.
    for (const char* bad : {"-0.5", "0,5", "1e-3", "", "x", "1234567890"}) {
        SCOPED_TRACE(bad);
        value = 7;
        EXPECT_FALSE(ParseDecimal(bad, "-g", value, error));
        // The whole message is compared here, so a change of wording has to be made in this test
        // too.
        EXPECT_EQ(error, std::string("-g: '") + bad + "' is not a number");
        EXPECT_DOUBLE_EQ(value, 7.0);
    }
}

// The flag after the option's name decides about 0. With true it is accepted, as --listen needs
// it, where port 0 by custom lets the system choose a free port; with false it is refused like any
// other bad port.
TEST(ParsePort, OneTo65535AndZeroOnlyWhenAllowed) {
    std::uint16_t port = 0;
    std::string error;
    EXPECT_TRUE(ParsePort("4001", "--port", false, port, error));
    EXPECT_EQ(port, 4001);
    EXPECT_TRUE(ParsePort("0", "--listen", true, port, error));
    EXPECT_EQ(port, 0);
    // A number out of range and a text that is no number get the same message, which names the
    // allowed range.
    for (const char* bad : {"0", "65536", "abc", "-5", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParsePort(bad, "--port", false, port, error));
        EXPECT_NE(error.find("--port: '" + std::string(bad) + "' is not a port (1 to 65535)"), std::string::npos)
            << error;
    }
}

// ParseIpv4 only judges the text and hands back no address. It wants exactly four decimal parts of
// 0 to 255 with nothing around them, so a trailing space or newline is enough to refuse. A leading
// zero is refused because classic parsers read it as octal: 010 would mean 8 there, not 10.
TEST(ParseIpv4, FourDecimalPartsUpTo255) {
    std::string error;
    for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.1.100"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(ParseIpv4(good, "--address", error)) << error;
    }
    // The library's own reading: the classic parser's short, octal and hex forms too.
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..2.3", "", "1.2.3.4 ", "0001.2.3.4",
                            "localhost", "-1.2.3.4", "127.1", "010.0.0.1", "0x7f.0.0.1", "1.2.3.4\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseIpv4(bad, "--address", error));
        EXPECT_NE(error.find("is not a dotted IPv4 address"), std::string::npos) << error;
    }
}

// The host must be a dotted address here: localhost is refused, although ParseDeviceAddress takes
// it. Port 0 is refused as well.
TEST(ParseHostPort, DottedHostAndPort) {
    std::string host;
    std::uint16_t port = 0;
    std::string error;
    EXPECT_TRUE(ParseHostPort("127.0.0.1:4001", "--connect", host, port, error));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 4001);
    // The rows fail at successive steps: no colon, then a bad host, then a bad port.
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

// Takes what ParseHostPort takes and host names besides. The results are declared inside the loop,
// so no row can pass on what an earlier one left behind.
TEST(ParseDeviceAddress, DottedOrHostNameAndPort) {
    struct Good {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    const Good good[] = {{"127.0.0.1:4001", "127.0.0.1", 4001},
                         {"localhost:1", "localhost", 1},
                         {"device-1.lab.example:65535", "device-1.lab.example", 65535}};
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        std::string host;
        std::uint16_t port = 0;
        std::string error;
        ASSERT_TRUE(ParseDeviceAddress(c.text, "--device", host, port, error)) << error;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    const BadCase bad[] = {{"127.0.0.1", "--device: '127.0.0.1' is not ADDRESS:PORT"},
                           {"10.0.0:1", "'10.0.0' is not a dotted IPv4 address"},
                           {"300.1.1.1:1", "'300.1.1.1' is not a dotted IPv4 address"},
                           {"bad_name:1", "'bad_name' is neither a dotted IPv4 address nor a host name"},
                           {"-lead.example:1", "is neither a dotted IPv4 address nor a host name"},
                           {"a..b:1", "is neither a dotted IPv4 address nor a host name"},
                           {":4001", "'' is not a dotted IPv4 address"},
                           {"localhost:0", "is not a port"},
                           {"localhost:x", "is not a port"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // Both results must survive a refusal. localhost:0 is the telling row: its host is good
        // and its port is not, so the host may be stored only once the port has been accepted too.
        std::string host = "kept";
        std::uint16_t port = 7;
        std::string error;
        EXPECT_FALSE(ParseDeviceAddress(c.text, "--device", host, port, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(host, "kept");
        EXPECT_EQ(port, 7);
    }
}

TEST(ParseChannelList, ListsAllAndRangeChecks) {
    // The same list is used for each call. The second result is 0, 1 and not 0, 1, 3, 0, 1, so a
    // successful call replaces what the list held.
    std::vector<std::uint32_t> channels;
    std::string error;
    ASSERT_TRUE(ParseChannelList("0,1,3", 4, "--channel", channels, error)) << error;
    EXPECT_EQ(channels, (std::vector<std::uint32_t>{0, 1, 3}));
    ASSERT_TRUE(ParseChannelList("all", 2, "--channel", channels, error)) << error;
    EXPECT_EQ(channels, (std::vector<std::uint32_t>{0, 1}));
    // Channels count from 0, so a device with 2 channels ends at channel 1 and 2 is refused. A
    // trailing comma leaves an empty last entry, which is an error and not ignored.
    const BadCase bad[] = {{"2", "--channels: channel 2 does not exist on a device with 2 channels"},
                           {"0,0", "channel 0 is given twice"},
                           {"", "is not a number"},
                           {"0,", "is not a number"},
                           {"x", "is not a number"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ParseChannelList(c.text, 2, "--channels", channels, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The number of channels follows from the type alone, so a type accepted here can go straight to
// ChannelCountOfType: 36 gives 2 and 47 gives 4.
TEST(ParseDeviceType, TheTwoModelsAndTheirChannels) {
    std::uint32_t type = 0;
    std::string error;
    ASSERT_TRUE(ParseDeviceType("36", "--type", type, error));
    EXPECT_EQ(type, 36u);
    EXPECT_EQ(ChannelCountOfType(type), 2u);
    ASSERT_TRUE(ParseDeviceType("47", "--type", type, error));
    EXPECT_EQ(type, 47u);
    EXPECT_EQ(ChannelCountOfType(type), 4u);
    // 036 has the value 36 but is refused: the text must be written exactly as the model number.
    for (const char* bad : {"40", "", "036", "x"}) {
        SCOPED_TRACE(bad);
        // 9 is no device type, so finding it again shows that the refused call wrote nothing.
        type = 9;
        EXPECT_FALSE(ParseDeviceType(bad, "--type", type, error));
        EXPECT_EQ(error, "--type: '" + std::string(bad) + "' is not a device type (36: 2 channels, 47: 4 channels)");
        EXPECT_EQ(type, 9u);
    }
}

}  // namespace
