// Unit tests of the options every canwire command shares, and of interface names
// ("can0") taken as channels.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_words.h"
#include "tools/cli/channel_filters.h"
#include "tools/common/device_options.h"

using namespace canwire::cli;

namespace {

// One command line that must be refused. The tests look for message with find, so a row pins the
// part that names the fault and leaves the wording around it free.
struct BadCase {
    const char* text;
    const char* message;  // a fragment the message must hold
};

// Takes a line through both stages, ParseArgs and then ReadDeviceOptions, as one step. False can
// come from either stage with its text in error, so a test that expects a refusal has to check the
// message too. The environment is not passed here; the test of CANWIRE_DEVICE calls the overload
// that takes it.
bool ReadOptions(const std::string& line, bool channelList, DeviceOptions& options, std::string& error,
                 CommandWords* words = nullptr) {
    // Parsed anew on each call, while options belongs to the caller and may still hold the values
    // of an earlier line.
    canwire::tools::ParsedArgs args;
    if (!ParseArgs(DeviceOptionDefs(), canwire::internal::testsupport::SplitWords(line), args, error)) return false;
    // ReadDeviceOptions needs somewhere to put the positional words and the note; a caller that
    // passes no words has them dropped here.
    CommandWords ignored;
    return ReadDeviceOptions(args, channelList ? ChannelUse::Several : ChannelUse::One, options,
                             words != nullptr ? *words : ignored, error);
}

TEST(ReadDeviceOptions, ReadsEverySetting) {
    DeviceOptions options;
    std::string error;
    // A port alone is enough for client mode. The lines below pin what the rest falls back to: the
    // local address, type 47 and channel 0.
    ASSERT_TRUE(ReadOptions("--port 4001", false, options, error)) << error;
    EXPECT_FALSE(options.server);
    EXPECT_EQ(options.address, "127.0.0.1");
    EXPECT_EQ(options.port, 4001);
    EXPECT_EQ(options.type, 47u);  // the 4-channel model serves channels 0 to 3 of either model
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0}));
    // The same options object is read into again, so this also shows that earlier values are
    // replaced: server turns from false to true and the channels from {0} to {3}.
    ASSERT_TRUE(ReadOptions("--mode server --local-port 5000 --type 47 --index 3 --channel 3", false, options, error))
        << error;
    EXPECT_TRUE(options.server);
    EXPECT_EQ(options.localPort, 5000);
    EXPECT_EQ(options.type, 47u);
    EXPECT_EQ(options.index, 3u);
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{3}));
    // Read as a channel list, since "all" stands for several channels. How many depends on the
    // type: 0 to 3 for type 47, and 0 and 1 for type 36 below.
    ASSERT_TRUE(ReadOptions("--port 1 --channel all", true, options, error)) << error;
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_TRUE(ReadOptions("--port 1 --type 36 --channel all", true, options, error)) << error;
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0, 1}));
}

TEST(ReadDeviceOptions, RefusesBadSettings) {
    // Each row but the first two is wrong in one setting and otherwise complete. That is why
    // --port 1 is added to most of them: without it the missing port could be reported instead.
    // Channel 2 is refused for type 36 although type 47 has it, so the channel is checked against
    // the type given on the same line.
    const BadCase cases[] = {
        {"", "client mode needs --port"},
        {"--mode server", "server mode needs --local-port"},
        {"--mode bridge --port 1", "--mode: 'bridge' is neither client nor server"},
        {"--type 40 --port 1", "--type: '40' is not a device type"},
        {"--index 70000 --port 1", "--index: '70000' is larger than 65535"},
        {"--channel 4 --port 1", "channel 4 does not exist on a device with 4 channels"},
        {"--type 36 --channel 2 --port 1", "channel 2 does not exist on a device with 2 channels"},
        {"--channel 0,1 --port 1", "--channel: this command takes a single channel"},
        {"--address 10.0.0 --port 1", "--address: '10.0.0' is not a dotted IPv4 address"},
        {"--port 70000", "--port: '70000' is not a port"},
        {"--mode server --local-port 0", "--local-port: '0' is not a port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceOptions options;
        std::string error;
        // False asks for a single channel, which is what makes the "0,1" row a fault; as a channel
        // list the same text would be valid.
        EXPECT_FALSE(ReadOptions(c.text, false, options, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The device in client mode: --device ADDR:PORT, or --address and --port, or the
// environment's CANWIRE_DEVICE when none of them is given.
TEST(ReadDeviceOptions, TakesTheDeviceFromDeviceAddressPortOrTheEnvironment) {
    // The environment's text is a plain field handed to ReadDeviceOptions, so the result does not
    // depend on what is set on the machine that runs the test.
    struct Case {
        const char* line;
        const char* environment;
        const char* address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"--device 10.0.0.2:4001", "", "10.0.0.2", 4001},
        {"--device device.lan:5000", "192.168.1.10:4001", "device.lan", 5000},  // the option wins
        {"", "192.168.1.10:4001", "192.168.1.10", 4001},
        {"", "localhost:4002", "localhost", 4002},
        {"--port 4003", "192.168.1.10:4001", "127.0.0.1", 4003},  // --port alone: the default address
        {"--address host.example --port 4004", "", "host.example", 4004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        canwire::tools::ParsedArgs args;
        std::string error;
        // Asserted apart from the next stage, so that a row failing here is not mistaken for a
        // wrong choice of address.
        ASSERT_TRUE(ParseArgs(DeviceOptionDefs(), canwire::internal::testsupport::SplitWords(c.line), args, error)) << error;
        DeviceOptions options;
        CommandWords words;
        ASSERT_TRUE(ReadDeviceOptions(args, ChannelUse::One, c.environment, options, words, error)) << error;
        EXPECT_EQ(options.address, c.address);
        EXPECT_EQ(options.port, c.port);
    }
    // These lines are well formed as options, and the fault lies in how the settings go together
    // or in the form of an address. The last row has a complete setting, --port 1, and is refused
    // for its stray positional word.
    const BadCase bad[] = {
        {"--device 10.0.0.2:1 --port 2", "give it or --address and --port, not both"},
        {"--device 10.0.0.2", "--device: '10.0.0.2' is not ADDRESS:PORT"},
        {"--device under_score:1", "is neither a dotted IPv4 address nor a host name"},
        {"--mode server --local-port 1 --device 10.0.0.2:1", "in server mode devices connect to --local-port"},
        {"--port 1 10.0.0.2:4001", "'10.0.0.2:4001' looks like the device's address: give the device as --device"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        canwire::tools::ParsedArgs args;
        std::string error;
        // Parsing must succeed even for these rows, which shows that the refusal below comes from
        // ReadDeviceOptions.
        ASSERT_TRUE(ParseArgs(DeviceOptionDefs(), canwire::internal::testsupport::SplitWords(c.text), args, error)) << error;
        DeviceOptions options;
        CommandWords words;
        EXPECT_FALSE(ReadDeviceOptions(args, ChannelUse::Several, "", options, words, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // A bad CANWIRE_DEVICE is named as such.
    canwire::tools::ParsedArgs none;
    std::string error;
    DeviceOptions options;
    CommandWords words;
    // No argument was parsed, so the environment is the one source left. A bare port is not enough
    // there, and the message has to name the variable, because the user typed no option that could
    // be blamed.
    EXPECT_FALSE(ReadDeviceOptions(none, ChannelUse::One, "4001", options, words, error));
    EXPECT_NE(error.find("CANWIRE_DEVICE: '4001' is not ADDRESS:PORT"), std::string::npos) << error;
    // A filter with a colon is no address.
    ASSERT_TRUE(ParseArgs(DeviceOptionDefs(), {"--port", "1", "7ab:700", "can0,123:7FF"}, none, error)) << error;
    // The counterpart of the address row above: "7ab:700" and "can0,123:7FF" also have a colon
    // followed by something like a number, but what stands before it is no address, so both are
    // let through.
    EXPECT_TRUE(ReadDeviceOptions(none, ChannelUse::Several, "", options, words, error)) << error;
}

// can-utils habits: an interface name before the frames or filters. "canN" is
// taken as channel N, with a note, when nothing contradicts it; the other
// positional arguments pass through in order.
TEST(InterfaceNames, CanNIsTakenAsTheChannelWithANote) {
    // What one line must leave behind: the channels in the order they were named, the positional
    // words that remain, and the note to the user.
    struct Case {
        const char* line;
        bool several;  // dump
        std::vector<std::uint32_t> channels;
        std::vector<std::string> words;
        const char* note;  // a fragment; empty: no note
    };
    // In the row with can3 and can1 the channels come out as {3, 1}, in the order typed and not
    // sorted. The filter attached to can1 leaves the words with its name, so 200:700 is all that
    // remains. Where --channel already says the same, the name is dropped without a note; with
    // "--channel all can1 can0" on type 36 the order is that of --channel, {0, 1}.
    const Case cases[] = {
        {"--port 1 can1 123#1122", false, {1}, {"123#1122"},
         "'can1' taken as --channel 1 (canwire chooses channels with --channel)"},
        {"--port 1 123#11 can0 321#22", false, {0}, {"123#11", "321#22"}, "'can0' taken as --channel 0"},
        {"--port 1 --channel 1 can1 123#11", false, {1}, {"123#11"}, ""},
        {"--port 1 123#11", false, {0}, {"123#11"}, ""},
        {"--port 1 --type 47 can3 can1,123:7FF 200:700", true, {3, 1}, {"200:700"},
         "'can3' and 'can1' taken as --channel 3,1"},
        {"--port 1 any", true, {0, 1, 2, 3}, {}, "'any' taken as --channel 0,1,2,3"},
        {"--port 1 --type 36 any", true, {0, 1}, {}, "'any' taken as --channel 0,1"},
        // Filter words standing alone stay with the filters, "j" too.
        {"--port 1 can1 123:7FF j #FF", true, {1}, {"123:7FF", "j", "#FF"}, "'can1' taken as --channel 1"},
        {"--port 1 --type 36 --channel all can1 can0", true, {0, 1}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DeviceOptions options;
        CommandWords words;
        std::string error;
        ASSERT_TRUE(ReadOptions(c.line, c.several, options, error, &words)) << error;
        // Vectors compare in order, so {1, 3} would fail where {3, 1} is expected.
        EXPECT_EQ(options.channels, c.channels);
        EXPECT_EQ(words.words, c.words);
        // An empty note needs its own check: find with an empty fragment succeeds on any string,
        // so the other branch would accept an unwanted note.
        if (std::string(c.note).empty()) {
            EXPECT_EQ(words.note, "");
        } else {
            EXPECT_NE(words.note.find(c.note), std::string::npos) << words.note;
        }
    }
}

// A comma ties a filter to the interface name before it, a space does not. The three places a
// filter can end up are channelFilters for one channel, commonFilters after "any", and words when
// it stands alone.
TEST(InterfaceNames, FiltersAfterTheNameBelongToThatChannel) {
    DeviceOptions options;
    CommandWords words;
    std::string error;
    ASSERT_TRUE(ReadOptions("--type 47 --port 1 can0,123:7FF,456:7FF can1 100:700", true, options, error, &words))
        << error;
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0, 1}));
    // The index is the channel number, not the position on the line. Both filters after can0 are
    // kept as separate texts, without the name.
    EXPECT_EQ(words.channelFilters[0], (std::vector<std::string>{"123:7FF", "456:7FF"}));
    // 100:700 comes right after can1 but is a word of its own, so can1 gets no filter from it.
    EXPECT_TRUE(words.channelFilters[1].empty());
    EXPECT_EQ(words.words, (std::vector<std::string>{"100:700"}));
    // A filter standing alone stays in words; commonFilters is left for those attached to "any".
    EXPECT_TRUE(words.commonFilters.empty());
    // "any" becomes both channels of type 36, yet its filter is stored once in commonFilters and
    // not copied to each channel.
    ASSERT_TRUE(ReadOptions("--port 1 --type 36 any,7FF:7FF", true, options, error, &words)) << error;
    EXPECT_EQ(options.channels, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(words.commonFilters, (std::vector<std::string>{"7FF:7FF"}));
}

// dump's filters per channel: "can0,100:700 can1" filters channel 0 only; a filter
// given alone applies to every channel.
TEST(ChannelFilters, OwnFiltersPerChannelAndCommonFiltersForAll) {
    // A filter line and one question put to it: does a frame with this identifier on this channel
    // pass?
    struct Case {
        const char* line;
        std::uint32_t channel;
        std::uint32_t id;
        bool passes;
    };
    // ID:MASK passes when both agree in the mask's bits: with 100:700, 0x200 & 0x700 is 0x200 and
    // not 0x100, so it is refused. A channel without any filter passes everything, as can1 does
    // until 300:7FF is added. Own and common filters are alternatives: channel 0 then passes 0x100
    // by its own and 0x300 by the common one. The ~ turns a filter round, so 300~7FF refuses
    // 0x300.
    const Case cases[] = {
        {"can0,100:700 can1", 0, 0x100, true},  {"can0,100:700 can1", 0, 0x200, false},
        {"can0,100:700 can1", 1, 0x200, true},  {"can0,100:700 can1 300:7FF", 1, 0x200, false},
        {"can0,100:700 can1 300:7FF", 1, 0x300, true}, {"can0,100:700 can1 300:7FF", 0, 0x300, true},
        {"can0,100:700 can1 300:7FF", 0, 0x100, true}, {"--channel all", 1, 0x7FF, true},
        {"--channel all 300~7FF", 1, 0x300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " can" + std::to_string(c.channel) + " id " + std::to_string(c.id));
        DeviceOptions options;
        CommandWords words;
        std::string error;
        // The port goes in front so that the rows hold nothing but channels and filters. No type
        // is given, so four channels exist.
        ASSERT_TRUE(ReadOptions(std::string("--port 1 ") + c.line, true, options, error, &words)) << error;
        ChannelFilters filters;
        // Read turns the texts that ReadDeviceOptions sorted into filters, so it has to come
        // before Passes.
        ASSERT_TRUE(filters.Read(words, error)) << error;
        CanFrame frame{};
        frame.id = c.id;
        EXPECT_EQ(filters.Passes(c.channel, frame), c.passes);
    }
    ChannelFilters filters;
    CommandWords words;
    // Set by hand, without a command line, so that the bad text reaches Read directly and the
    // message is known to be its own.
    words.channelFilters[1] = {"12G:7FF"};
    std::string error;
    EXPECT_FALSE(filters.Read(words, error));
    EXPECT_NE(error.find("identifier '12G' is not hexadecimal"), std::string::npos) << error;
}

// Error events pass by the classes of their error frames: bus off 040, a bus
// error 080 (with 008), overflow and warning 004 (controller).
TEST(ChannelFilters, ErrorMasksPerChannelAndDataFiltersWithFlags) {
    // One filter line and one event. A nonzero errorCode makes the event an error and id is then
    // unused; otherwise bit 31 of id asks for an extended frame.
    struct Case {
        const char* line;
        std::uint32_t channel;
        std::uint32_t errorCode;  // 0: a data frame with `id`
        std::uint32_t id;
        bool passes;
    };
    // 0~0 refuses every data frame: with mask 0 each identifier matches, and ~ turns that round.
    // So "can0,0~0,#40" leaves the bus off class alone, while can1, without filters, passes all.
    // With C00007FF the mask includes bit 31, so extended 123 is refused and standard 123 passes.
    // The j demands every filter: 0x223 meets 123:0FF (0x23) but not 100:700, and 0x124 meets
    // 100:700 but not 123:0FF.
    const Case cases[] = {
        {"can0,0~0,#40 can1", 0, 0x20, 0, true},  {"can0,0~0,#40 can1", 0, 0x04, 0, false},
        {"can0,0~0,#40 can1", 0, 0, 0x123, false}, {"can0,0~0,#40 can1", 1, 0x04, 0, true},
        {"can0,0~0,#40 can1", 1, 0, 0x123, true},  {"can0 can1", 0, 0x01, 0, true},
        {"any,#004", 1, 0x01, 0, true},           {"any,#004", 2, 0x20, 0, false},
        {"can2,123:C00007FF", 2, 0, 0x80000123, false}, {"can2,123:C00007FF", 2, 0, 0x123, true},
        {"can2,100:700,123:0FF,j", 2, 0, 0x123, true},  {"can2,100:700,123:0FF,j", 2, 0, 0x223, false},
        {"can2 100:700 123:0FF j", 2, 0, 0x124, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " can" + std::to_string(c.channel) + " code " +
                     std::to_string(c.errorCode) + " id " + std::to_string(c.id));
        DeviceOptions options;
        CommandWords words;
        std::string error;
        ASSERT_TRUE(ReadOptions(std::string("--port 1 ") + c.line, true, options, error, &words)) << error;
        ChannelFilters filters;
        ASSERT_TRUE(filters.Read(words, error)) << error;
        // Error events and data frames are asked about through different methods, and the masks
        // after # concern the first kind.
        if (c.errorCode != 0) {
            ErrInfo info{};
            info.errorCode = static_cast<std::uint8_t>(c.errorCode);
            EXPECT_EQ(filters.PassesError(c.channel, info), c.passes);
        } else {
            CanFrame frame{};
            // The low 29 bits are the identifier and bit 31 moves into isExtended: 0x80000123
            // becomes identifier 0x123 with the flag set. Left in the identifier, the bit would
            // give a value no frame has.
            frame.id = c.id & 0x1FFFFFFF;
            frame.isExtended = static_cast<std::uint8_t>((c.id & 0x80000000) != 0 ? 1 : 0);
            EXPECT_EQ(filters.Passes(c.channel, frame), c.passes);
        }
    }
}

// Each line names an interface that cannot be turned into a channel, or that disagrees with the
// rest of the line. Nothing is guessed in these cases; the user is told how canwire chooses
// channels.
TEST(InterfaceNames, ContradictionsAndOtherInterfacesGetTheHint) {
    // Names and --channel must cover the same channels. "--channel 0,1 can1" is refused although
    // can1 is among them, while "--channel all can1 can0" on type 36 passed above. The field
    // several matters too: "any" and attached filters are refused for a command with a single
    // channel, yet accepted for dump.
    const struct {
        const char* line;
        bool several;
        const char* message;
    } cases[] = {
        {"--port 1 vcan0 123#11", false, "'vcan0' names no channel: canwire chooses channels with --channel N"},
        {"--port 1 any 123#11", false, "'any' names no channel"},
        {"--port 1 slcan0,123:7FF", true, "'slcan0,123:7FF' names no channel"},
        {"--port 1 can4 123#11", false, "'can4': channel 4 does not exist on a device with 4 channels"},
        {"--port 1 --type 36 can2 123#11", false, "'can2': channel 2 does not exist on a device with 2 channels"},
        {"--port 1 can0 can1 123#11", false, "'can0' and 'can1': this command takes a single channel"},
        {"--port 1 --channel 0 can1 123#11", false, "'can1' and --channel 0 name different channels"},
        {"--port 1 --channel 0,1 can1", true, "'can1' and --channel 0,1 name different channels"},
        {"--port 1 can0,123:7FF 123#11", false, "filters after the interface go with dump only"},
        {"--port 1 can0 can0,123:7FF", true, "'can0': channel 0 is named twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DeviceOptions options;
        std::string error;
        EXPECT_FALSE(ReadOptions(c.line, c.several, options, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The hint is checked apart from the row's own fragment, because most fragments stop
        // before it and it has to be there whichever fault was found.
        EXPECT_NE(error.find("canwire chooses channels with --channel"), std::string::npos) << error;
    }
}

}  // namespace
