// Options of canwire-sim (see sim_options.h).
// Threading: pure functions and plain values, any thread.
#include "tools/sim/sim_options.h"

#include <algorithm>

#include "canwire/canwire.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/help_doc.h"
#include "tools/common/number_syntax.h"

namespace canwire::simtool {

namespace {

using tools::OptionDef;
using tools::ParsedArgs;

// One table feeds the parser, the --help text and the manual page, so a new entry appears in all
// three. It takes effect only when one of the Read functions below looks it up by the same name.
std::vector<OptionDef> Defs() {
    return {
        {"listen", 0, true, "[ADDR:]PORT", "play a device the library connects to (client mode); 0 = free port"},
        {"connect", 0, true, "HOST:PORT", "connect to the library in server mode"},
        {"devices", 0, true, "N", "with --connect: play N devices (1 to 1024), each on its own connection (default 1)"},
        {"port-file", 0, true, "FILE", "with --listen: write the bound port to FILE"},
        {"type", 0, true, "36|47", "device with 2 (36) or 4 (47, default) channels"},
        {"channels", 0, true, "LIST", "channels for traffic and error events, e.g. 0,1 (default all)"},
        {"echo", 0, false, "", "echo every received frame back on its channel (default)"},
        {"no-echo", 0, false, "", "do not echo"},
        {"link", 0, true, "CH,CH[,...]",
         "join channels into one bus: a frame sent on one is received on the others and by other hosts, never echoed (repeatable)"},
        {"clock-ppm", 0, true, "PPM", "the time-stamp clock runs PPM parts per million fast (negative: slow)"},
        {"clock-start", 0, true, "STAMP", "each connection's first time stamp, in 100 us units (0 to 4294967295)"},
        {"rate", 0, true, "N", "generate N frames per second per channel (0 = as fast as possible)"},
        {"count", 0, true, "N", "generate N frames per channel, then exit"},
        {"id", 'I', true, "i|r|ID", "generated identifiers: i increments, r random, or a fixed hex id"},
        {"data", 'D', true, "i|r|HEX", "generated data: i increments, r random, or fixed hex bytes"},
        {"length", 'L', true, "N|i|r", "generated data length: 0 to 8, i incrementing, r random (default 8)"},
        {"extended", 'e', false, "", "generate 29-bit identifiers"},
        {"seed", 0, true, "N", "seed of the random patterns and the noise (default 1)"},
        {"error", 0, true, "EVENT", "inject error events: e1:04, e1:04:7f:80, e2 .. e6, or all (repeatable)"},
        {"report", 0, false, "", "inject one device report (repeatable)"},
        {"serial-bytes", 0, true, "HEX", "inject serial number bytes"},
        {"serial-text", 0, true, "TEXT", "inject serial text"},
        {"marker", 0, false, "", "inject one marker (repeatable)"},
        {"start-delay", 0, true, "MS", "wait after a connection opens before injecting and generating (default 300)"},
        {"inject-every", 0, true, "MS", "repeat the injections every MS milliseconds"},
        {"drop-after-frames", 0, true, "N", "close a connection after writing N frames to it"},
        {"drop-after-seconds", 0, true, "S", "close a connection S seconds after it opened"},
        {"refuse-seconds", 0, true, "S", "refuse connections for S seconds at start and after each drop"},
        {"noise", 0, true, "N", "write N noise bytes before every packet"},
        {"duration", 0, true, "S", "exit after S seconds"},
        {"verbose", 'v', false, "", "print every connection, heartbeat and frame received"},
        {"help", 'h', false, "", "show this help"},
        {"version", 0, false, "", "print the version and exit"},
    };
}

// Takes one or two digits: "4" is padded to "04" and gives 4. The size test turns away text that
// yields no byte, and `value` is written only on success. The parser's own message is dropped
// because the caller names the bad field itself.
bool HexByte(const std::string& text, std::uint8_t& value) {
    std::vector<std::uint8_t> bytes;
    std::string ignored;
    const std::string padded = text.size() == 1 ? "0" + text : text;
    if (!tools::ParseHexBytes(padded, 1, "", bytes, ignored) || bytes.size() != 1) return false;
    value = bytes[0];
    return true;
}

// --listen [ADDR:]PORT or --connect HOST:PORT [--devices N], and --port-file.
bool ReadRole(const ParsedArgs& args, SimOptions& options, std::string& error) {
    const std::string* listen = args.Last("listen");
    const std::string* connect = args.Last("connect");
    // The two tests are equal when both options are given and when neither is. Past this point
    // exactly one pointer is set, which is why the branches below may dereference `listen` without
    // testing it.
    if ((listen == nullptr) == (connect == nullptr)) {
        error = "give exactly one of --listen [ADDR:]PORT and --connect HOST:PORT";
        return false;
    }
    options.listen = listen != nullptr;
    if (connect != nullptr) {
        if (!tools::ParseHostPort(*connect, "--connect", options.address, options.port, error)) return false;
    } else if (const std::size_t colon = listen->rfind(':'); colon != std::string::npos) {
        const std::string address = listen->substr(0, colon);
        if (!tools::ParseIpv4(address, "--listen", error) ||
            !tools::ParsePort(listen->substr(colon + 1), "--listen", true, options.port, error))
            return false;
        options.address = address;
    } else if (!tools::ParsePort(*listen, "--listen", true, options.port, error)) {
        return false;
    }
    if (args.Has("devices")) {
        std::uint64_t devices = 1;
        // The reader's limit is deliberately wider than kMaxDevices: a count such as 5000 gets
        // through here and meets the message below, which says why it is too many. It still
        // guarantees that the cast to 32 bits loses nothing.
        if (!tools::ReadUnsigned(args, "devices", UINT32_MAX, devices, error)) return false;
        // The role is tested before the value, so --listen with --devices 0 is told about the role
        // and not about the zero.
        if (options.listen) {
            error = "--devices goes with --connect (a listening device serves every connection itself)";
            return false;
        }
        if (devices == 0) {
            error = "--devices: must be at least 1";
            return false;
        }
        if (devices > kMaxDevices) {
            error = "--devices: " + std::to_string(devices) + " is more than the " + std::to_string(kMaxDevices) +
                    " devices a library in server mode serves at once";
            return false;
        }
        options.devices = static_cast<std::uint32_t>(devices);
    }
    if (const auto* file = args.Last("port-file")) options.portFile = *file;
    return true;
}

// --type, --channels, --echo / --no-echo.
bool ReadDeviceModel(const ParsedArgs& args, SimOptions& options, std::string& error) {
    // Type 47 unless told otherwise, as every canwire tool and the Python bus assume.
    options.channelCount = tools::ChannelCountOfType(CANWIRE_DEVICE_TYPE_4CH);
    // The type has to be settled first: the default channel list and the checks of --channels and
    // --link all depend on `channelCount`.
    if (const auto* text = args.Last("type")) {
        std::uint32_t type = 0;
        if (!tools::ParseDeviceType(*text, "--type", type, error)) return false;
        options.channelCount = tools::ChannelCountOfType(type);
    }
    // Without --channels every channel of the device is used, 0 to 3 for a device with four.
    options.channels.clear();
    for (std::uint32_t c = 0; c < options.channelCount; ++c) options.channels.push_back(c);
    if (const auto* list = args.Last("channels"))
        if (!tools::ParseChannelList(*list, options.channelCount, "--channels", options.channels, error)) return false;
    // Giving both is an error whatever their order; the later one does not win.
    if (args.Has("echo") && args.Has("no-echo")) {
        error = "--echo and --no-echo contradict each other";
        return false;
    }
    options.echo = !args.Has("no-echo");
    if (args.Has("link")) {
        // Each --link on the command line adds one bus. `at` throws for an absent key, hence the
        // Has test before the loop.
        for (const auto& text : args.values.at("link")) {
            std::vector<std::uint32_t> group;
            if (!tools::ParseChannelList(text, options.channelCount, "--link", group, error)) return false;
            if (group.size() < 2) {
                error = "--link '" + text + "': a bus joins at least two channels";
                return false;
            }
            // Keeps the groups disjoint, so a channel belongs to one bus at most: after --link 0,1
            // a --link 1,2 fails on channel 1. The new group is compared with the earlier ones
            // only, as it is stored after this loop.
            for (std::uint32_t channel : group)
                for (const auto& other : options.links)
                    if (std::find(other.begin(), other.end(), channel) != other.end()) {
                        error = "--link '" + text + "': channel " + std::to_string(channel) +
                                " is already linked (a channel is on one bus)";
                        return false;
                    }
            options.links.push_back(group);
        }
    }
    return true;
}

// --clock-ppm [-]DECIMAL and --clock-start STAMP.
bool ReadClock(const ParsedArgs& args, SimOptions& options, std::string& error) {
    // A tenth of the rate is far beyond any crystal; larger values are typing errors.
    constexpr double kMaxPpm = 100000;
    if (const auto* text = args.Last("clock-ppm")) {
        // The sign is taken off here and put back at the end, so that only the magnitude is
        // parsed: "-20.5" becomes "20.5" and ends as -20.5. The empty test must come before the
        // first character is read.
        const bool negative = !text->empty() && (*text)[0] == '-';
        const std::string magnitude = negative || (!text->empty() && (*text)[0] == '+') ? text->substr(1) : *text;
        double ppm = 0;
        std::string ignored;
        // The seconds parser serves as a reader of plain decimals, and its message is replaced by
        // one that names the rate. The limit applies to the magnitude, so it is the same for both
        // signs, and 100000 itself is accepted.
        if (!tools::ParseSeconds(magnitude, "--clock-ppm", ppm, ignored) || ppm > kMaxPpm) {
            error = "--clock-ppm: '" + *text + "' is not a rate in parts per million (-100000 to 100000)";
            return false;
        }
        options.clock.ppm = negative ? -ppm : ppm;
    }
    if (args.Has("clock-start")) {
        std::uint64_t start = 0;
        if (!tools::ReadUnsigned(args, "clock-start", UINT32_MAX, start, error)) return false;
        options.clock.start = static_cast<std::uint32_t>(start);
        // Set even when the given stamp is 0, which the value alone could not tell from an absent
        // option.
        options.clockPerConnection = true;
    }
    return true;
}

// --rate, --count and the pattern options; generating is on with --rate or --count.
bool ReadTraffic(const ParsedArgs& args, SimOptions& options, std::string& error) {
    // This default counts when only --count is given: --count 50 sends its 50 frames per channel
    // at 100 a second.
    std::uint64_t rate = 100;
    if (!tools::ReadUnsigned(args, "rate", 1000000, rate, error) ||
        !tools::ReadUnsigned(args, "count", UINT32_MAX, options.count, error) ||
        !tools::ReadPatternOptions(args, options.pattern, error))
        return false;
    // Presence decides, not the value, because --rate 0 is a real request for full speed. Pattern
    // options such as --id alone do not turn generating on.
    options.generate = args.Has("rate") || args.Has("count");
    options.rate = static_cast<double>(rate);
    // The noise shares the seed of the patterns, so this copy must follow ReadPatternOptions.
    options.seed = options.pattern.seed;
    return true;
}

// --error, --report, --marker, --serial-bytes, --serial-text, --start-delay, --inject-every.
bool ReadInjections(const ParsedArgs& args, SimOptions& options, std::string& error) {
    // Events from repeated options add up in the order given, and one "all" can stand beside
    // single events.
    if (args.Has("error"))
        for (const auto& text : args.values.at("error"))
            if (!ParseErrorEvents(text, options.errors, error)) return false;
    // These options carry no value, so the number of times they occur is the count: --report
    // --report asks for two.
    if (args.Has("report")) options.reports = static_cast<std::uint32_t>(args.values.at("report").size());
    if (args.Has("marker")) options.markers = static_cast<std::uint32_t>(args.values.at("marker").size());
    if (const auto* hex = args.Last("serial-bytes")) {
        if (!tools::ParseHexBytes(*hex, 255, "--serial-bytes", options.serialBytes, error)) return false;
        options.serialBytesGiven = true;
    }
    if (const auto* text = args.Last("serial-text")) {
        // The size is in bytes, so a character that UTF-8 writes as several bytes uses up more
        // than one of the 255.
        if (text->size() > 255) {
            error = "--serial-text: longer than 255 bytes";
            return false;
        }
        options.serialText = *text;
        // Records that the option was given, which an empty text could not show by itself.
        options.serialTextGiven = true;
    }
    // Starts from the default in SimOptions, so that an absent --start-delay writes the same value
    // back. Both times are limited to 3600000 ms, one hour, and so fit the signed fields.
    std::uint64_t startDelay = static_cast<std::uint64_t>(options.startDelayMs);
    std::uint64_t every = 0;
    if (!tools::ReadUnsigned(args, "start-delay", 3600000, startDelay, error) ||
        !tools::ReadUnsigned(args, "inject-every", 3600000, every, error))
        return false;
    options.startDelayMs = static_cast<std::int64_t>(startDelay);
    options.injectEveryMs = static_cast<std::int64_t>(every);
    return true;
}

// --drop-after-frames, --drop-after-seconds, --refuse-seconds, --noise, and the
// run itself: --duration, --verbose.
bool ReadFaultsAndRun(const ParsedArgs& args, SimOptions& options, std::string& error) {
    std::uint64_t noise = 0;
    // The chain stops at the first bad option, and `error` describes that one. `noise` goes
    // through a 64-bit variable for the reader; its limit of 4096 makes the cast below lossless.
    if (!tools::ReadUnsigned(args, "drop-after-frames", UINT32_MAX, options.dropAfterFrames, error) ||
        !tools::ReadSeconds(args, "drop-after-seconds", options.dropAfterSeconds, error) ||
        !tools::ReadSeconds(args, "refuse-seconds", options.refuseSeconds, error) ||
        !tools::ReadUnsigned(args, "noise", 4096, noise, error) ||
        !tools::ReadSeconds(args, "duration", options.durationSeconds, error))
        return false;
    options.noise = static_cast<std::uint32_t>(noise);
    options.verbose = args.Has("verbose");
    return true;
}

}  // namespace

// Appends to `events` and pushes nothing when the text is bad. One text gives one event, except
// "all", which gives thirteen: eight of kind e1 and one each of e2 to e6.
bool ParseErrorEvents(const std::string& text, std::vector<sim::ErrorEvent>& events, std::string& error) {
    if (text == "all") {
        // Walks a single set bit from 01 to 80. Shifting 80 gives 100 hex, which the byte keeps as
        // 0, and that ends the loop after eight events.
        for (std::uint8_t detail = 1; detail != 0; detail = static_cast<std::uint8_t>(detail << 1)) {
            sim::ErrorEvent event;
            event.kind = 0xE1;
            event.detail = detail;
            events.push_back(event);
        }
        for (std::uint8_t kind = 0xE2; kind <= 0xE6; ++kind) {
            sim::ErrorEvent event;
            event.kind = kind;
            event.detail = 0;
            events.push_back(event);
        }
        return true;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at every colon and keeps empty parts: "e1:04" gives "e1" and "04", while "e2:" gives
    // "e2" and an empty part that HexByte refuses. At least one part always results, so `parts[0]`
    // exists.
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string prefix = "--error '" + text + "': ";
    sim::ErrorEvent event;
    event.detail = 0;
    // The size test has to precede the character tests, which read `parts[0][0]` and
    // `parts[0][1]`.
    if (parts.size() > 5 || parts[0].size() != 2 || (parts[0][0] != 'e' && parts[0][0] != 'E') ||
        parts[0][1] < '1' || parts[0][1] > '6') {
        error = prefix + "expected KIND[:DETAIL[:BYTE3:BYTE4[:LENGTH]]] with KIND e1 to e6, or all";
        return false;
    }
    // The digit becomes the low half of the kind: "e4" gives E0 + 4 = E4.
    event.kind = static_cast<std::uint8_t>(0xE0 + (parts[0][1] - '0'));
    // Lines up parts 1 to 3 with their fields. The loop stops before part 4 because the length is
    // read as a number up to 8, not as a hex byte. Apart from the detail, set to 0 above, fields
    // not given keep the defaults of ErrorEvent.
    std::uint8_t* fields[] = {&event.detail, &event.byte3, &event.byte4};
    for (std::size_t i = 1; i < parts.size() && i < 4; ++i) {
        if (!HexByte(parts[i], *fields[i - 1])) {
            error = prefix + "'" + parts[i] + "' is not a hex byte";
            return false;
        }
    }
    if (parts.size() == 5) {
        std::uint64_t length = 0;
        if (!tools::ParseUnsigned(parts[4], 8, prefix + "length", length, error)) return false;
        event.length = static_cast<std::uint8_t>(length);
    }
    // Looks at whether a detail was written, not at its value. The other kinds may stand alone and
    // then have detail 0.
    if (event.kind == 0xE1 && parts.size() == 1) {
        error = prefix + "kind e1 needs a detail, e.g. e1:04";
        return false;
    }
    events.push_back(event);
    return true;
}

// Returns true with `help` set and `options` untouched when help is asked for, so the caller must
// look at `help` before using `options`.
bool ParseSimOptions(const std::vector<std::string>& argv, SimOptions& options, bool& help, std::string& error) {
    ParsedArgs args;
    if (!tools::ParseArgs(Defs(), argv, args, error)) return false;
    // Help is looked at after the table check but before the readers: --help works without
    // --listen or --connect, yet an unknown option beside it is still an error.
    help = args.Has("help");
    if (help) return true;
    // The readers fill a local copy, so a failure halfway leaves the caller's `options` as they
    // were. ReadRole comes before the other readers, so a missing role is reported ahead of a bad
    // value elsewhere.
    SimOptions result;
    if (!tools::RefuseArguments(args, error) || !ReadRole(args, result, error) ||
        !ReadDeviceModel(args, result, error) || !ReadClock(args, result, error) || !ReadTraffic(args, result, error) ||
        !ReadInjections(args, result, error) || !ReadFaultsAndRun(args, result, error))
        return false;
    options = result;
    return true;
}

namespace {

// Used by both the usage line and the manual page, as is the description below; a change to either
// shows in both.
constexpr const char* kSynopsis = "--listen [ADDR:]PORT | --connect HOST:PORT [options]";

std::vector<tools::DocBlock> SimDescription() {
    return {tools::Para("Plays a CAN interface device on TCP for the canwire library: echoes frames, generates "
                        "traffic, injects events and simulates faults. Runs until Ctrl-C, --duration or --count; "
                        "prints a summary line at exit.")};
}

}  // namespace

std::string SimHelp() {
    return std::string("usage: canwire-sim ") + kSynopsis + "\n" + tools::HelpText(SimDescription()) +
           "\noptions:\n" + tools::FormatOptionHelp(Defs());
}

// The version comes from the caller, which prints this page for --man. That option is handled in
// main and is not in the table, so neither the help nor the OPTIONS section lists it.
std::string SimManPage(const std::string& version) {
    using namespace tools;
    ManPage page;
    page.name = "canwire-sim";
    page.summary = "simulated CAN-bus interface device for the canwire library";
    page.version = version;
    page.synopsis = {kSynopsis, "--version"};
    // Extends its own copy of the shared description, so the added paragraph on the two roles
    // appears in the manual page and not in --help.
    std::vector<DocBlock> description = SimDescription();
    description.push_back(Para("With --listen it is one device on one bus that the library in client mode "
                               "connects to: echoes, generated frames and injected events go to every host "
                               "connected. With --connect it plays --devices devices, each on its own "
                               "connection, for a library in server mode; each reconnects after a loss."));
    // The EXIT STATUS entries restate what main returns, so the two have to be changed together.
    page.sections = {
        {"DESCRIPTION", description},
        {"OPTIONS", OptionBlocks(Defs())},
        {"EXAMPLES",
         {Example("canwire-sim --listen 4001 --serial-text CW-SIM-0001 &"),
          Example("canwire info --device 127.0.0.1:4001"),
          Example("canwire-sim --listen 4001 --rate 100 --channels 0,1 --id i --data r"),
          Example("canwire-sim --listen 4001 --error e1:04:7f:80 --inject-every 1000"),
          Example("canwire-sim --listen 4001 --drop-after-seconds 2 --refuse-seconds 1"),
          Example("canwire-sim --connect 127.0.0.1:4001 --devices 3")}},
        {"EXIT STATUS",
         {Entry("0", "ended by Ctrl-C, --duration or --count"),
          Entry("1", "the port could not be listened on, or the network stack not started"),
          Entry("2", "bad options")}},
        {"SEE ALSO", {Para("canwire(1).")}},
    };
    return RenderManPage(page);
}

}  // namespace canwire::simtool
