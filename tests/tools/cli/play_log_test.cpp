// What `canwire play` reads: candump log lines, the whole log with each fault's
// line number, canplayer's interface assignments and the channel of each frame.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/cli/play_log.h"
#include "tools/common/frame_syntax.h"

using namespace canwire::cli;

namespace {

TEST(ParseLogLine, ReadsTheTimeTheInterfaceAndTheFrame) {
    struct Case {
        const char* line;
        std::int64_t micros;
        const char* interface;
        const char* frame;  // as cansend writes it
    };
    // The digits after the point are a decimal fraction, not a count of microseconds: 1.5 is
    // 1500000 and 0.000001 is 1. Spaces around the fields do not matter, and a direction letter is
    // accepted but leaves no trace in the frame.
    const Case cases[] = {
        {"(1703255000.123456) can0 123#1122", 1703255000123456, "can0", "123#1122"},
        {"(1.5) can1 12345678#DEADBEEF", 1500000, "can1", "12345678#DEADBEEF"},
        {"(0.000001) vcan0 321#R", 1, "vcan0", "321#R"},
        {"  (2.000000)   can3   7FF#  ", 2000000, "can3", "7FF#"},
        {"(2.000000) can0 123#11 R", 2000000, "can0", "123#11"},  // candump -x's direction
        {"(2.000000) can0 123#11 T\r", 2000000, "can0", "123#11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        // ParseLogLine gets the line without its carriage return; the ReadLog test has a line with
        // one inside the log.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LogFrame frame;
        // Starts as true, so the check below fails unless the call itself sets it to false.
        bool isError = true;
        std::string error;
        ASSERT_TRUE(ParseLogLine(line, frame, isError, error)) << error;
        EXPECT_FALSE(isError);
        EXPECT_EQ(frame.micros, c.micros);
        EXPECT_EQ(frame.interface, c.interface);
        // Writing the frame back as text compares identifier, format, length and data at once.
        EXPECT_EQ(canwire::tools::FormatFrame(frame.frame), c.frame);
    }
}

TEST(ParseLogLine, TellsErrorFramesBlankLinesAndComments) {
    LogFrame frame;
    bool isError = false;
    std::string error;
    EXPECT_TRUE(ParseLogLine("(5.000000) can0 20000088#0000000000C87F80", frame, isError, error)) << error;
    EXPECT_TRUE(isError);
    // False with an empty error means there is nothing to play on this line. A malformed line also
    // returns false, but with a message, so a caller must look at both.
    for (const char* empty : {"", "   ", "# a comment", "#"}) {
        SCOPED_TRACE(empty);
        EXPECT_FALSE(ParseLogLine(empty, frame, isError, error));
        EXPECT_TRUE(error.empty()) << error;
    }
}

TEST(ParseLogLine, NamesTheFaultOfAMalformedLine) {
    struct Case {
        const char* line;
        const char* message;  // a fragment the message must hold
    };
    // The fraction may have one to six digits: "(1)" has none and "(1.1234567)" has seven. Three
    // identifier digits mean a standard one, so 800 is beyond 7FF. An error frame is checked as
    // well, although it would not be played.
    const Case cases[] = {
        {"1.5 can0 123#11", "the time '1.5' is not '(SECONDS.MICROS)'"},
        {"(1) can0 123#11", "the time '(1)' is not"},
        {"(1.1234567) can0 123#11", "is not '(SECONDS.MICROS)'"},
        {"(-1.5) can0 123#11", "is not '(SECONDS.MICROS)'"},
        {"(1.5) can0", "not a log line"},
        {"(1.5) can0 123#11 R extra", "not a log line"},
        {"(1.5) can0 123#11 X", "'X' after the frame is no direction"},
        {"(1.5) can0 800#11", "standard identifier 800 is larger than 7FF"},
        {"(1.5) can0 123##0112233", "CAN FD"},
        {"(1.5) can0 20000088#0Z", "error frame '20000088#0Z'"},
        {"(1.5) can0 123#112", ""},  // the frame syntax's own message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogFrame frame;
        bool isError = false;
        std::string error;
        EXPECT_FALSE(ParseLogLine(c.line, frame, isError, error));
        // Needed for the row with the empty fragment, which find would match in any text.
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ReadLog, KeepsFileOrderAndLineNumbersAndCountsErrorFrames) {
    // Six lines: a frame, a blank, a comment, a frame ending in \r\n, an error frame and a frame.
    // Those that give no frame still count, so the three frames carry the line numbers 1, 4 and 6,
    // as an editor would show them.
    std::istringstream in("(10.000000) can0 123#11\n\n# kept out\n(10.500000) can1 124#22\r\n"
                          "(11.000000) can0 20000004#0004000000000000\n(10.2) can0 125#\n");
    PlayLog log;
    std::string error;
    ASSERT_TRUE(ReadLog(in, log, error)) << error;
    ASSERT_EQ(log.frames.size(), 3u);
    EXPECT_EQ(log.frames[0].line, 1u);
    EXPECT_EQ(log.frames[1].line, 4u);
    EXPECT_EQ(log.frames[1].interface, "can1");
    EXPECT_EQ(log.frames[2].line, 6u);
    EXPECT_EQ(log.frames[2].micros, 10200000);  // a log that goes back keeps its order
    // The error frame appears in this count and not among the frames.
    EXPECT_EQ(log.errorFramesSkipped, 1u);
}

TEST(ReadLog, StopsAtTheFirstMalformedLineWithItsNumber) {
    std::istringstream in("(1.0) can0 123#11\n(2.0) can0 123#11\n(3.0) can0 XYZ#11\n(4.0) can0 800#11\n");
    PlayLog log;
    // A value the log itself could not produce, so that a write by the failing call would show.
    log.errorFramesSkipped = 9;
    std::string error;
    EXPECT_FALSE(ReadLog(in, log, error));
    // rfind from position 0 finds the text at the very start or not at all, so the line number has
    // to come first.
    EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
    EXPECT_EQ(log.errorFramesSkipped, 9u);  // left alone
}

TEST(ParseAssignments, MapsLogInterfacesToChannels) {
    std::map<std::string, std::uint32_t> map;
    std::string error;
    // The channel to write stands on the left and the log's name on the right, while the map is
    // keyed by the log's name: "can1=can0" gives can0 -> 1.
    ASSERT_TRUE(ParseAssignments({"can1=can0", "can0=vcan3"}, 4, map, error)) << error;
    EXPECT_EQ(map, (std::map<std::string, std::uint32_t>{{"can0", 1}, {"vcan3", 0}}));
    struct Case {
        std::vector<std::string> words;
        std::uint32_t channels;
        const char* message;
    };
    // The left side must be a canN that the device has; the right side may be any name, as vcan3
    // was above. One log interface cannot go to two channels.
    const Case bad[] = {
        {{"can1"}, 4, "'can1' is no interface assignment WRITE=LOG"},
        {{"can1="}, 4, "is no interface assignment"},
        {{"vcan0=can0"}, 4, "'vcan0' names no channel"},
        {{"can2=can0"}, 2, "channel 2 does not exist on a device with 2 channels"},
        {{"can0=can1", "can2=can1"}, 4, "the log's can1 is assigned twice"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.message);
        // Filled beforehand, so that a refused call that emptied the map or added to it changes
        // the size.
        std::map<std::string, std::uint32_t> kept{{"x", 9}};
        EXPECT_FALSE(ParseAssignments(c.words, c.channels, kept, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(kept.size(), 1u);
    }
}

TEST(ChooseChannels, ByTheLogsNamesOrByTheAssignments) {
    std::istringstream in("(1.0) can0 123#11\n(2.0) can1 124#22\n(3.0) can3 125#33\n");
    PlayLog log;
    std::string error;
    ASSERT_TRUE(ReadLog(in, log, error)) << error;
    std::vector<int> channels;
    // Without assignments the number in the interface name is the channel. The result has one
    // entry for each frame, in the log's order.
    ASSERT_TRUE(ChooseChannels(log, {}, 4, channels, error)) << error;
    EXPECT_EQ(channels, (std::vector<int>{0, 1, 3}));
    // Assigned: unnamed interfaces are left out, as canplayer does.
    ASSERT_TRUE(ChooseChannels(log, {{"can1", 0}, {"can3", 1}}, 2, channels, error)) << error;
    // -1 marks a frame that is not sent, which is why the channels are signed here. can0 is
    // missing from the map, so its frame is left out without an error.
    EXPECT_EQ(channels, (std::vector<int>{-1, 0, 1}));
    // can3 on a 2-channel device, unassigned: the line is named.
    EXPECT_FALSE(ChooseChannels(log, {}, 2, channels, error));
    // The number comes from the frame's own line in the log, so the user can find it there.
    EXPECT_NE(error.find("line 3: channel 3 does not exist on a device with 2 channels"), std::string::npos) << error;
    std::istringstream other("(1.0) vcan0 123#11\n");
    // ReadLog takes any interface name; whether it names a channel is decided when the channels
    // are chosen.
    ASSERT_TRUE(ReadLog(other, log, error)) << error;
    EXPECT_FALSE(ChooseChannels(log, {}, 4, channels, error));
    EXPECT_NE(error.find("line 1: 'vcan0' names no channel"), std::string::npos) << error;
}

}  // namespace
