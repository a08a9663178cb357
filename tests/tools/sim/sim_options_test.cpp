// Unit tests of canwire-sim's option parser: roles, traffic, injections, faults,
// and the refusals of bad input.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_words.h"
#include "net/tcp_server.h"
#include "tools/sim/sim_options.h"

using namespace canwire::simtool;

namespace {

// Splits the line into words and hands them to ParseSimOptions. The help flag is dropped, so a
// test that needs it must call the parser directly. Several tests pass the same options object
// again, so what they expect from a later parse also shows that nothing stale is left over from an
// earlier one.
bool Parse(const std::string& line, SimOptions& options, std::string& error) {
    bool help = false;
    return ParseSimOptions(canwire::internal::testsupport::SplitWords(line), options, help, error);
}

TEST(SimOptions, ListeningRoleDefaults) {
    SimOptions o;
    std::string error;
    ASSERT_TRUE(Parse("--listen 0", o, error)) << error;
    EXPECT_TRUE(o.listen);
    EXPECT_EQ(o.address, "127.0.0.1");
    // Port 0 is kept as given. At bind time it asks the system for any free port.
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.channelCount, 4u);  // type 47, as the canwire tools assume
    EXPECT_EQ(o.channels, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(o.echo);
    // The object still holds four channels from the parse above, so this also checks that the list
    // shrinks to match the type.
    ASSERT_TRUE(Parse("--listen 0 --type 36", o, error)) << error;
    EXPECT_EQ(o.channelCount, 2u);
    EXPECT_EQ(o.channels, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(o.generate);
    EXPECT_TRUE(o.errors.empty());
    // Choosing channels does not change how many the device has: the type still gives 4, and the
    // list holds just the two named.
    ASSERT_TRUE(Parse("--listen 0.0.0.0:4001 --type 47 --channels 1,3 --no-echo", o, error)) << error;
    EXPECT_EQ(o.address, "0.0.0.0");
    EXPECT_EQ(o.port, 4001);
    EXPECT_EQ(o.channelCount, 4u);
    EXPECT_EQ(o.channels, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_FALSE(o.echo);
}

TEST(SimOptions, ConnectingRoleTrafficAndFaults) {
    SimOptions o;
    std::string error;
    // The pieces of the literal are joined with nothing between them, so the space after "--seed
    // 9" keeps the next option a separate word.
    ASSERT_TRUE(Parse("--connect 127.0.0.1:5000 --devices 3 --rate 0 --count 50 -I 123 -D AABB -e --seed 9 "
                      "--drop-after-frames 10 --drop-after-seconds 1.5 --refuse-seconds 2 --noise 7 --duration 4",
                      o, error))
        << error;
    EXPECT_FALSE(o.listen);
    EXPECT_EQ(o.port, 5000);
    EXPECT_EQ(o.devices, 3u);
    EXPECT_TRUE(o.generate);
    // A rate of 0 is a value in its own right: traffic is still generated.
    EXPECT_EQ(o.rate, 0.0);
    EXPECT_EQ(o.count, 50u);
    // Ids and data are read as hex without a prefix: 123 becomes 0x123, and AABB becomes the two
    // bytes 0xAA and 0xBB.
    EXPECT_EQ(o.pattern.idMode, canwire::tools::Pattern::Mode::Fixed);
    EXPECT_EQ(o.pattern.fixedId, 0x123u);
    EXPECT_EQ(o.pattern.fixedData, (std::vector<std::uint8_t>{0xAA, 0xBB}));
    EXPECT_TRUE(o.pattern.extended);
    EXPECT_EQ(o.pattern.seed, 9u);
    EXPECT_EQ(o.dropAfterFrames, 10u);
    EXPECT_DOUBLE_EQ(o.dropAfterSeconds, 1.5);
    EXPECT_DOUBLE_EQ(o.refuseSeconds, 2.0);
    EXPECT_EQ(o.noise, 7u);
    EXPECT_DOUBLE_EQ(o.durationSeconds, 4.0);
    // The largest count accepted; 1025 is among the refusals below.
    ASSERT_TRUE(Parse("--connect 127.0.0.1:5000 --devices 1024", o, error)) << error;
    EXPECT_EQ(o.devices, kMaxDevices);
}

TEST(SimOptions, Injections) {
    SimOptions o;
    std::string error;
    // An error is written as hex fields joined by colons: kind, detail, byte3, byte4 and a length.
    // The first one here stops before the length and gets 8; the second gives its kind alone,
    // which e1 may not do.
    ASSERT_TRUE(Parse("--listen 0 --error e1:04:7f:80 --error e2 --report --report --marker --serial-bytes 01AB "
                      "--serial-text CW-1 --inject-every 250 --start-delay 0",
                      o, error))
        << error;
    ASSERT_EQ(o.errors.size(), 2u);
    EXPECT_EQ(o.errors[0].kind, 0xE1);
    EXPECT_EQ(o.errors[0].detail, 0x04);
    EXPECT_EQ(o.errors[0].byte3, 0x7F);
    EXPECT_EQ(o.errors[0].byte4, 0x80);
    EXPECT_EQ(o.errors[0].length, 8);
    EXPECT_EQ(o.errors[1].kind, 0xE2);
    // Repeating the option adds up instead of being an error.
    EXPECT_EQ(o.reports, 2u);
    EXPECT_EQ(o.markers, 1u);
    EXPECT_TRUE(o.serialBytesGiven);
    EXPECT_EQ(o.serialBytes, (std::vector<std::uint8_t>{0x01, 0xAB}));
    EXPECT_TRUE(o.serialTextGiven);
    EXPECT_EQ(o.serialText, "CW-1");
    EXPECT_EQ(o.injectEveryMs, 250);
    EXPECT_EQ(o.startDelayMs, 0);
}

TEST(ParseErrorEvents, AllIsEveryKindAndEveryDetailOfE1) {
    std::vector<canwire::sim::ErrorEvent> events;
    std::string error;
    ASSERT_TRUE(ParseErrorEvents("all", events, error));
    ASSERT_EQ(events.size(), 13u);
    // Each E1 event carries one detail bit, from 0x01 at i = 0 to 0x80 at i = 7.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(events[i].kind, 0xE1);
        EXPECT_EQ(events[i].detail, 1 << i);
    }
    // The other five kinds follow in order, E2 at index 8 up to E6 at index 12.
    for (std::size_t i = 8; i < 13; ++i) EXPECT_EQ(events[i].kind, 0xE2 + (i - 8));
    // Emptied so that index 0 below can only be the event parsed next.
    events.clear();
    ASSERT_TRUE(ParseErrorEvents("E3:0:1:2:4", events, error)) << error;
    EXPECT_EQ(events[0].kind, 0xE3);
    EXPECT_EQ(events[0].byte3, 1);
    EXPECT_EQ(events[0].byte4, 2);
    EXPECT_EQ(events[0].length, 4);
}

// The simulator refuses more devices than the library's server serves at once.
static_assert(kMaxDevices == static_cast<std::uint32_t>(canwire::internal::TcpServer::MAX_CLIENTS));

TEST(SimOptions, LinksAndClock) {
    SimOptions o;
    std::string error;
    ASSERT_TRUE(Parse("--listen 0", o, error)) << error;
    EXPECT_TRUE(o.links.empty());
    EXPECT_EQ(o.clock.ppm, 0);
    EXPECT_EQ(o.clock.start, 0u);
    EXPECT_FALSE(o.clockPerConnection);
    // The start value is 7296 below 2^32, so it fits 32 unsigned bits but would not fit a signed
    // 32-bit integer.
    ASSERT_TRUE(Parse("--listen 0 --type 47 --link 0,1 --link 3,2 --clock-ppm 200 --clock-start 4294960000", o,
                      error))
        << error;
    // Each --link makes one group, and its channels stay in the order typed: 3,2 is not sorted.
    EXPECT_EQ(o.links, (std::vector<std::vector<std::uint32_t>>{{0, 1}, {3, 2}}));
    EXPECT_EQ(o.clock.ppm, 200);
    EXPECT_EQ(o.clock.start, 4294960000u);
    EXPECT_TRUE(o.clockPerConnection);
    // A negative value starts with a dash like an option does, so it must be taken as the value
    // both as its own word and after an equals sign. Both fractions are exact in binary, which
    // lets them be compared with EXPECT_EQ.
    ASSERT_TRUE(Parse("--listen 0 --clock-ppm -150.5", o, error)) << error;
    EXPECT_EQ(o.clock.ppm, -150.5);
    ASSERT_TRUE(Parse("--listen 0 --clock-ppm=-0.25", o, error)) << error;
    EXPECT_EQ(o.clock.ppm, -0.25);
}

TEST(SimOptions, RefusesBadInput) {
    struct Case {
        const char* line;
        // A part of the expected error text, not the whole of it.
        const char* message;
    };
    // Many cases sit just past a limit: 1025 devices, id 800 where a standard id ends at 7FF,
    // channel 4 on the default four-channel device, and 4294967296 for a 32-bit start. Port 0 is
    // refused for --connect, though --listen takes it, because a connection needs a real port to
    // reach.
    const Case cases[] = {
        {"", "give exactly one of --listen"},
        {"--listen 0 --connect 127.0.0.1:1", "give exactly one of --listen"},
        {"--listen 70000", "--listen: '70000' is not a port"},
        {"--listen host:1", "--listen: 'host' is not a dotted IPv4 address"},
        {"--connect 127.0.0.1:0", "--connect: '0' is not a port"},
        {"--listen 0 --devices 2", "--devices goes with --connect"},
        {"--connect 127.0.0.1:1 --devices 0", "--devices: must be at least 1"},
        {"--connect 127.0.0.1:1 --devices 1025",
         "--devices: 1025 is more than the 1024 devices a library in server mode serves at once"},
        {"--connect 127.0.0.1:1 --devices 99999999999", "--devices: '99999999999' is larger than 4294967295"},
        {"--listen 0 --type 40", "--type: '40' is not a device type"},
        {"--listen 0 --type 36 --channels 0,2", "--channels: channel 2 does not exist"},
        {"--listen 0 --channels 0,0", "--channels: channel 0 is given twice"},
        {"--listen 0 --channels x", "--channels: 'x' is not a number"},
        {"--listen 0 --echo --no-echo", "contradict"},
        {"--listen 0 --rate fast", "--rate: 'fast' is not a number"},
        {"--listen 0 -I 800", "larger than 7FF"},
        {"--listen 0 --error e7", "expected KIND"},
        {"--listen 0 --error e1", "kind e1 needs a detail"},
        {"--listen 0 --error e1:zz", "'zz' is not a hex byte"},
        {"--listen 0 --error e1:01:00:00:9", "is larger than 8"},
        {"--listen 0 --serial-bytes 1", "a byte needs two hex digits"},
        {"--listen 0 --drop-after-seconds soon", "is not a number of seconds"},
        {"--listen 0 --link 0", "a bus joins at least two channels"},
        {"--listen 0 --type 36 --link 0,2", "--link: channel 2 does not exist"},
        {"--listen 0 --link 0,4", "--link: channel 4 does not exist"},
        {"--listen 0 --type 47 --link 0,1 --link 1,2", "channel 1 is already linked"},
        {"--listen 0 --clock-ppm fast", "--clock-ppm: 'fast' is not a rate"},
        {"--listen 0 --clock-ppm 100001", "is not a rate in parts per million"},
        {"--listen 0 --clock-ppm=--5", "is not a rate"},
        {"--listen 0 --clock-start 4294967296", "--clock-start: '4294967296' is larger than 4294967295"},
        {"--listen 0 extra", "unexpected argument 'extra'"},
        {"--listen 0 --bogus", "unknown option '--bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh for each case, so a message left by an earlier case cannot satisfy the search
        // below.
        SimOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.line, o, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(SimOptions, HelpNeedsNothingElse) {
    SimOptions o;
    bool help = false;
    std::string error;
    // No role is given, which without --help would be refused, as the empty line is above.
    ASSERT_TRUE(ParseSimOptions({"--help"}, o, help, error)) << error;
    EXPECT_TRUE(help);
    EXPECT_NE(SimHelp().find("--drop-after-frames"), std::string::npos);
}

}  // namespace
