// The one reading of a dotted IPv4 text: the forms taken, with their bytes, and the
// forms refused, among them every shortcut the classic parser accepts.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "protocol/ipv4_text.h"

namespace canwire::internal::testing {
namespace {

using Octets = std::array<std::uint8_t, 4>;

TEST(DottedQuad, FourDecimalPartsGiveTheirBytesInOrder) {
    struct Case {
        const char* text;
        Octets octets;
    };
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}},          {"192.168.1.10", {192, 168, 1, 10}},
        {"0.0.0.0", {0, 0, 0, 0}},              {"255.255.255.255", {255, 255, 255, 255}},
        {"10.20.30.40", {10, 20, 30, 40}},      {"1.0.100.199", {1, 0, 100, 199}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Octets octets{9, 9, 9, 9};
        ASSERT_TRUE(ParseDottedQuad(c.text, octets));
        EXPECT_EQ(octets, c.octets);
    }
}

TEST(DottedQuad, EveryOtherFormIsRefusedAndLeavesTheOutputAlone) {
    const std::string refused[] = {
        "",            "1.2.3",        "127.1",        "1",             "1.2.3.4.5",    "1.2.3.4.",
        ".1.2.3.4",    "1..2.3",       "256.0.0.1",    "1.2.3.300",     "1000.0.0.1",   "0x7f.0.0.1",
        "0X7F.0.0.1",  "010.0.0.1",    "00.0.0.0",     "1.2.3.04",      " 1.2.3.4",     "1.2.3.4 ",
        "1.2.3.4\n",   "1.2.3.4\t",    "1. 2.3.4",     "+1.2.3.4",      "-1.2.3.4",     "1.2.3.-4",
        "a.b.c.d",     "localhost",    "1.2.3.4:80",   "1,2,3,4",       std::string("1.2.3.4\0", 8),
        "127.0.0.1/8", "１.2.3.4",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE("'" + text + "'");
        Octets octets{9, 9, 9, 9};
        EXPECT_FALSE(ParseDottedQuad(text, octets));
        EXPECT_EQ(octets, (Octets{9, 9, 9, 9}));
    }
}

}  // namespace
}  // namespace canwire::internal::testing
