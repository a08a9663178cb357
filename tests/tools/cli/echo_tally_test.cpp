// Unit tests of EchoTally: only frames equal to one sent count as its echo.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>

#include "tools/cli/echo_tally.h"
#include "tools/common/frame_syntax.h"

using canwire::cli::EchoTally;

namespace {

CanFrame Frame(const std::string& text) {
    CanFrame frame{};
    std::string error;
    EXPECT_TRUE(canwire::tools::ParseFrame(text, frame, error)) << error;
    frame.sendMode = 255;  // as received
    frame.timestamp = 1234;
    return frame;
}

TEST(EchoTally, CountsOnlyFramesEqualToOneSentAndEachOnce) {
    EchoTally tally;
    tally.Sent(Frame("123#1122"));
    tally.Sent(Frame("123#1122"));
    tally.Sent(Frame("123#R3"));
    EXPECT_EQ(tally.SentCount(), 3u);
    const struct {
        const char* received;
        bool echo;
    } cases[] = {
        {"456#1122", false},       // another identifier
        {"00000123#1122", false},  // extended, not standard
        {"123#1123", false},       // other data
        {"123#11", false},         // other length
        {"123#R", false},          // remote with another length
        {"123#1122", true},
        {"123#R3", true},
        {"123#R3", false},         // already echoed
        {"123#1122", true},
        {"123#1122", false},       // both copies echoed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        EXPECT_EQ(tally.TakeEcho(Frame(c.received)), c.echo);
    }
    EXPECT_EQ(tally.EchoCount(), 3u);
    EXPECT_TRUE(tally.AllEchoed());
}

// All 8 data bytes travel whatever the length says; the echo is compared as far as
// the length goes. A remote frame's data is not compared.
TEST(EchoTally, ComparesTheDataTheLengthCovers) {
    EchoTally tally;
    tally.Sent(Frame("7FF#01"));
    tally.Sent(Frame("1FFFFFFF#R2"));
    CanFrame echo = Frame("7FF#01");
    echo.data[5] = 0xEE;
    CanFrame remote = Frame("1FFFFFFF#R2");
    remote.data[0] = 0x55;
    EXPECT_FALSE(tally.AllEchoed());
    EXPECT_TRUE(tally.TakeEcho(echo));
    EXPECT_TRUE(tally.TakeEcho(remote));
    EXPECT_TRUE(tally.AllEchoed());
}

}  // namespace
