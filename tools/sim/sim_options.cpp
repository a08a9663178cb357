// Options of canwire-sim (see sim_options.h).
// Threading: pure functions and plain values, any thread.
#include "tools/sim/sim_options.h"

namespace canwire::simtool {

namespace {

using cli::OptionDef;

std::vector<OptionDef> Defs() {
    return {
        {"listen", 0, true, "[ADDR:]PORT", "play a device the library connects to (client mode); 0 = free port"},
        {"connect", 0, true, "HOST:PORT", "connect to the library in server mode"},
        {"devices", 0, true, "N", "with --connect: play N devices, each on its own connection (default 1)"},
        {"port-file", 0, true, "FILE", "with --listen: write the bound port to FILE"},
        {"type", 0, true, "36|47", "device with 2 (36, default) or 4 (47) channels"},
        {"channels", 0, true, "LIST", "channels for traffic and error events, e.g. 0,1 (default all)"},
        {"echo", 0, false, "", "echo every received frame back on its channel (default)"},
        {"no-echo", 0, false, "", "do not echo"},
        {"rate", 0, true, "N", "generate N frames per second per channel (0 = as fast as possible)"},
        {"count", 0, true, "N", "generate N frames per channel, then exit"},
        {"id", 'I', true, "i|r|ID", "generated identifiers: i increments, r random, or a fixed hex id"},
        {"data", 'D', true, "i|r|HEX", "generated data: i increments, r random, or fixed hex bytes"},
        {"length", 'L', true, "N", "generated data length 0 to 8 (default 8)"},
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
    };
}

bool Number(const cli::ParsedArgs& args, const char* name, std::uint64_t max, std::uint64_t& value,
            std::string& error) {
    const std::string* text = args.Last(name);
    return text == nullptr || cli::ParseUnsigned(*text, max, std::string("--") + name, value, error);
}

bool Seconds(const cli::ParsedArgs& args, const char* name, double& value, std::string& error) {
    const std::string* text = args.Last(name);
    return text == nullptr || cli::ParseSeconds(*text, std::string("--") + name, value, error);
}

bool HexByte(const std::string& text, std::uint8_t& value) {
    std::vector<std::uint8_t> bytes;
    std::string ignored;
    const std::string padded = text.size() == 1 ? "0" + text : text;
    if (!cli::ParseHexBytes(padded, 1, "", bytes, ignored) || bytes.size() != 1) return false;
    value = bytes[0];
    return true;
}

}  // namespace

bool ParseErrorEvents(const std::string& text, std::vector<sim::ErrorEvent>& events, std::string& error) {
    if (text == "all") {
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
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const std::string prefix = "--error '" + text + "': ";
    sim::ErrorEvent event;
    event.detail = 0;
    if (parts.size() > 5 || parts[0].size() != 2 || (parts[0][0] != 'e' && parts[0][0] != 'E') ||
        parts[0][1] < '1' || parts[0][1] > '6') {
        error = prefix + "expected KIND[:DETAIL[:BYTE3:BYTE4[:LENGTH]]] with KIND e1 to e6, or all";
        return false;
    }
    event.kind = static_cast<std::uint8_t>(0xE0 + (parts[0][1] - '0'));
    std::uint8_t* fields[] = {&event.detail, &event.byte3, &event.byte4};
    for (std::size_t i = 1; i < parts.size() && i < 4; ++i) {
        if (!HexByte(parts[i], *fields[i - 1])) {
            error = prefix + "'" + parts[i] + "' is not a hex byte";
            return false;
        }
    }
    if (parts.size() == 5) {
        std::uint64_t length = 0;
        if (!cli::ParseUnsigned(parts[4], 8, prefix + "length", length, error)) return false;
        event.length = static_cast<std::uint8_t>(length);
    }
    if (event.kind == 0xE1 && parts.size() == 1) {
        error = prefix + "kind e1 needs a detail, e.g. e1:04";
        return false;
    }
    events.push_back(event);
    return true;
}

bool ParseSimOptions(const std::vector<std::string>& argv, SimOptions& options, bool& help, std::string& error) {
    const auto defs = Defs();
    cli::ParsedArgs args;
    if (!cli::ParseArgs(defs, argv, args, error)) return false;
    help = args.Has("help");
    if (help) return true;
    if (!args.positional.empty()) {
        error = "unexpected argument '" + args.positional.front() + "'";
        return false;
    }
    SimOptions result;
    const std::string* listen = args.Last("listen");
    const std::string* connect = args.Last("connect");
    if ((listen == nullptr) == (connect == nullptr)) {
        error = "give exactly one of --listen [ADDR:]PORT and --connect HOST:PORT";
        return false;
    }
    if (listen != nullptr) {
        result.listen = true;
        if (listen->find(':') != std::string::npos) {
            const std::size_t colon = listen->rfind(':');
            result.address = listen->substr(0, colon);
            if (!cli::ParseIpv4(result.address, "--listen", error) ||
                !cli::ParsePort(listen->substr(colon + 1), "--listen", true, result.port, error))
                return false;
        } else if (!cli::ParsePort(*listen, "--listen", true, result.port, error)) {
            return false;
        }
    } else {
        result.listen = false;
        if (!cli::ParseHostPort(*connect, "--connect", result.address, result.port, error)) return false;
    }
    std::uint64_t value = 1;
    if (!Number(args, "devices", 64, value, error)) return false;
    if (args.Has("devices")) {
        if (result.listen) {
            error = "--devices goes with --connect (a listening device serves every connection itself)";
            return false;
        }
        if (value == 0) {
            error = "--devices: must be at least 1";
            return false;
        }
        result.devices = static_cast<std::uint32_t>(value);
    }
    if (const auto* file = args.Last("port-file")) result.portFile = *file;
    if (const auto* type = args.Last("type")) {
        if (*type == "36") result.channelCount = 2;
        else if (*type == "47") result.channelCount = 4;
        else {
            error = "--type: '" + *type + "' is not a device type (36: 2 channels, 47: 4 channels)";
            return false;
        }
    }
    for (std::uint32_t c = 0; c < result.channelCount; ++c) result.channels.push_back(c);
    if (const auto* list = args.Last("channels")) {
        if (!cli::ParseChannelList(*list, result.channelCount, result.channels, error)) {
            error.replace(0, std::string("--channel:").size(), "--channels:");
            return false;
        }
    }
    if (args.Has("echo") && args.Has("no-echo")) {
        error = "--echo and --no-echo contradict each other";
        return false;
    }
    result.echo = !args.Has("no-echo");

    result.generate = args.Has("rate") || args.Has("count");
    value = 100;
    if (!Number(args, "rate", 1000000, value, error)) return false;
    result.rate = static_cast<double>(value);
    if (!Number(args, "count", UINT32_MAX, result.count, error)) return false;
    value = 1;
    if (!Number(args, "seed", UINT32_MAX, value, error)) return false;
    result.seed = static_cast<std::uint32_t>(value);
    result.pattern.seed = result.seed;
    result.pattern.extended = args.Has("extended");
    value = 8;
    if (!Number(args, "length", 8, value, error)) return false;
    result.pattern.length = static_cast<std::uint8_t>(value);
    result.pattern.lengthGiven = args.Has("length");
    if (const auto* id = args.Last("id"))
        if (!cli::ParseIdPattern(*id, result.pattern.extended, result.pattern, error)) return false;
    if (const auto* data = args.Last("data"))
        if (!cli::ParseDataPattern(*data, result.pattern, error)) return false;

    if (args.Has("error"))
        for (const auto& text : args.values.at("error"))
            if (!ParseErrorEvents(text, result.errors, error)) return false;
    if (args.Has("report")) result.reports = static_cast<std::uint32_t>(args.values.at("report").size());
    if (args.Has("marker")) result.markers = static_cast<std::uint32_t>(args.values.at("marker").size());
    if (const auto* hex = args.Last("serial-bytes")) {
        if (!cli::ParseHexBytes(*hex, 255, "--serial-bytes", result.serialBytes, error)) return false;
        result.serialBytesGiven = true;
    }
    if (const auto* text = args.Last("serial-text")) {
        if (text->size() > 255) {
            error = "--serial-text: longer than 255 bytes";
            return false;
        }
        result.serialText = *text;
        result.serialTextGiven = true;
    }
    value = 300;
    if (!Number(args, "start-delay", 3600000, value, error)) return false;
    result.startDelayMs = static_cast<std::int64_t>(value);
    value = 0;
    if (!Number(args, "inject-every", 3600000, value, error)) return false;
    result.injectEveryMs = static_cast<std::int64_t>(value);

    if (!Number(args, "drop-after-frames", UINT32_MAX, result.dropAfterFrames, error)) return false;
    if (!Seconds(args, "drop-after-seconds", result.dropAfterSeconds, error)) return false;
    if (!Seconds(args, "refuse-seconds", result.refuseSeconds, error)) return false;
    value = 0;
    if (!Number(args, "noise", 4096, value, error)) return false;
    result.noise = static_cast<std::uint32_t>(value);
    if (!Seconds(args, "duration", result.durationSeconds, error)) return false;
    result.verbose = args.Has("verbose");
    options = result;
    return true;
}

std::string SimHelp() {
    return "usage: canwire-sim --listen [ADDR:]PORT | --connect HOST:PORT [options]\n"
           "Plays a CAN interface device on TCP for the canwire library: echoes frames,\n"
           "generates traffic, injects events and simulates faults. Runs until Ctrl-C,\n"
           "--duration or --count; prints a summary line at exit.\n\noptions:\n" +
           cli::FormatOptionHelp(Defs());
}

}  // namespace canwire::simtool
