// The options every canwire command shares (see device_options.h).
// Threading: pure functions and plain values, any thread.
#include "tools/common/device_options.h"

#include <algorithm>
#include <cstdlib>

#include "tools/common/frame_syntax.h"
#include "tools/common/number_syntax.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

const char* const kChannelHint = "canwire chooses channels with --channel";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string JoinChannels(const std::vector<std::uint32_t>& channels) {
    std::string out;
    for (std::uint32_t c : channels) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

bool ReadMode(const ParsedArgs& args, DeviceOptions& options, std::string& error) {
    const std::string* mode = args.Last("mode");
    if (mode == nullptr || *mode == "client") return true;
    if (*mode == "server") {
        options.server = true;
        return true;
    }
    error = args.Spelling("mode") + ": " + Quote(*mode) + " is neither client nor server";
    return false;
}

// The device in client mode: --device ADDR:PORT, or --address and --port, or
// the environment's CANWIRE_DEVICE when none of them is given.
bool ReadDeviceAddress(const ParsedArgs& args, const std::string& environmentDevice, DeviceOptions& options,
                       std::string& error) {
    const std::string* device = args.Last("device");
    if (device != nullptr && (args.Has("address") || args.Has("port"))) {
        error = "--device names the address and the port: give it or --address and --port, not both";
        return false;
    }
    if (device != nullptr) return tools::ParseDeviceAddress(*device, "--device", options.address, options.port, error);
    if (const auto* address = args.Last("address")) {
        if (!tools::ParseHostName(*address, args.Spelling("address"), error)) return false;
        options.address = *address;
    }
    if (const auto* port = args.Last("port"))
        return tools::ParsePort(*port, args.Spelling("port"), false, options.port, error);
    if (!args.Has("address") && !environmentDevice.empty())
        return tools::ParseDeviceAddress(environmentDevice, "CANWIRE_DEVICE", options.address, options.port, error);
    return true;
}

bool ReadAddresses(const ParsedArgs& args, const std::string& environmentDevice, DeviceOptions& options,
                   std::string& error) {
    if (options.server && args.Has("device")) {
        error = "--device names the device in client mode; in server mode devices connect to --local-port";
        return false;
    }
    if (!options.server && !ReadDeviceAddress(args, environmentDevice, options, error)) return false;
    if (const auto* port = args.Last("local-port"))
        if (!tools::ParsePort(*port, args.Spelling("local-port"), false, options.localPort, error)) return false;
    if (!options.server && options.port == 0) {
        error = "client mode needs --port PORT (the device's port), or --device ADDRESS:PORT, or "
                "CANWIRE_DEVICE=ADDRESS:PORT in the environment";
        return false;
    }
    if (options.server && options.localPort == 0) {
        error = "server mode needs --local-port (the port to listen on)";
        return false;
    }
    return true;
}

bool ReadDevice(const ParsedArgs& args, ChannelUse use, DeviceOptions& options, std::string& error) {
    if (const auto* type = args.Last("type"))
        if (!tools::ParseDeviceType(*type, args.Spelling("type"), options.type, error)) return false;
    std::uint64_t index = 0;
    if (!tools::ReadUnsigned(args, "index", 65535, index, error)) return false;
    options.index = static_cast<std::uint32_t>(index);
    if (const auto* channel = args.Last("channel")) {
        const std::string what = args.Spelling("channel");
        if (!tools::ParseChannelList(*channel, options.ChannelCount(), what, options.channels, error)) return false;
        if (use == ChannelUse::One && options.channels.size() != 1) {
            error = what + ": this command takes a single channel";
            return false;
        }
    }
    return true;
}

// Takes the interface names out of the positional arguments: "canN" (with its
// filters after commas under Several) and "any" (Several only) into `named`,
// everything else into `words`.
bool ReadInterfaceNames(const ParsedArgs& args, ChannelUse use, std::uint32_t channelCount,
                        std::vector<std::uint32_t>& named, std::vector<std::string>& names, CommandWords& words,
                        std::string& error) {
    for (const std::string& arg : args.positional) {
        const bool joinWord = arg == "j" || arg == "J";
        if (use == ChannelUse::None || (use == ChannelUse::Several && joinWord)) {
            words.words.push_back(arg);
            continue;
        }
        const std::size_t comma = arg.find(',');
        const std::string head = arg.substr(0, comma);
        std::vector<std::string> filters;
        for (std::size_t start = comma; start != std::string::npos;) {
            const std::size_t next = arg.find(',', start + 1);
            filters.push_back(arg.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
            start = next;
        }
        std::uint32_t number = 0;
        const bool isCan = tools::ParseCanInterface(head, number);
        const bool isAny = use == ChannelUse::Several && head == "any";
        if (!isCan && !isAny) {
            if (tools::LooksLikeInterface(head)) {
                error = Quote(arg) + " names no channel: " + kChannelHint + " N (or canN, e.g. can0)";
                return false;
            }
            words.words.push_back(arg);
            continue;
        }
        if (!filters.empty() && use == ChannelUse::One) {
            error = Quote(arg) + ": filters after the interface go with dump only (" + kChannelHint + ")";
            return false;
        }
        if (isCan && number >= channelCount) {
            error = Quote(head) + ": channel " + std::to_string(number) + " does not exist on a device with " +
                    std::to_string(channelCount) + " channels (" + kChannelHint + ")";
            return false;
        }
        std::vector<std::uint32_t> these;
        for (std::uint32_t c = isCan ? number : 0; c < (isCan ? number + 1 : channelCount); ++c) these.push_back(c);
        for (std::uint32_t c : these) {
            if (std::find(named.begin(), named.end(), c) != named.end()) {
                error = Quote(head) + ": channel " + std::to_string(c) + " is named twice (" + kChannelHint + ")";
                return false;
            }
            named.push_back(c);
        }
        names.push_back(Quote(head));
        auto& into = isCan ? words.channelFilters[number] : words.commonFilters;
        into.insert(into.end(), filters.begin(), filters.end());
    }
    return true;
}

// The channels named as interfaces become the options' channels, unless --channel
// says otherwise or the command takes one channel and more were named.
bool ApplyInterfaceNames(const ParsedArgs& args, ChannelUse use, const std::vector<std::uint32_t>& named,
                         const std::vector<std::string>& names, DeviceOptions& options, CommandWords& words,
                         std::string& error) {
    if (named.empty()) return true;
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : " and ") + name;
    if (use == ChannelUse::One && named.size() > 1) {
        error = list + ": this command takes a single channel (" + kChannelHint + ")";
        return false;
    }
    if (args.Has("channel")) {
        std::vector<std::uint32_t> given = options.channels;
        std::vector<std::uint32_t> sorted = named;
        std::sort(given.begin(), given.end());
        std::sort(sorted.begin(), sorted.end());
        if (given != sorted) {
            error = list + " and " + args.Spelling("channel") + " " + JoinChannels(options.channels) +
                    " name different channels (" + kChannelHint + "; give one of them)";
            return false;
        }
        return true;
    }
    options.channels = named;
    words.note = list + " taken as --channel " + JoinChannels(named) + " (" + kChannelHint + ")";
    return true;
}

}  // namespace

std::uint32_t DeviceOptions::ChannelCount() const { return tools::ChannelCountOfType(type); }

std::vector<tools::OptionDef> DeviceOptionDefs(ChannelUse use, ModeUse modes) {
    std::vector<tools::OptionDef> defs;
    const char* modeHelp = modes == ModeUse::ServerOnly
                               ? "server: devices connect to us (required here)"
                               : "client: connect to the device (default); server: devices connect to us";
    defs.push_back({"mode", 0, true, "client|server", modeHelp});
    if (modes == ModeUse::Both) {
        defs.push_back({"device", 0, true, "ADDR:PORT",
                        "the device in client mode (host names too; default: $CANWIRE_DEVICE)"});
        defs.push_back({"address", 0, true, "ADDR", "device address in client mode (default 127.0.0.1)"});
        defs.push_back({"port", 0, true, "PORT", "device port in client mode (or --device)"});
    }
    defs.push_back({"local-port", 0, true, "PORT", "port to listen on in server mode (required there)"});
    defs.push_back({"type", 0, true, "36|47", "36: 2 channels, 47: 4 channels (default 47)"});
    defs.push_back({"index", 0, true, "N", "device index, 0 to 65535 (default 0)"});
    if (use == ChannelUse::One)
        defs.push_back({"channel", 0, true, "N", "CAN channel (default 0); canN names it too"});
    if (use == ChannelUse::Several)
        defs.push_back({"channel", 0, true, "N[,N...]|all", "CAN channels (default 0); canN and any name them too"});
    defs.push_back({"help", 'h', false, "", "show this help"});
    return defs;
}

bool ReadDeviceOptions(const ParsedArgs& args, ChannelUse use, DeviceOptions& options, CommandWords& words,
                       std::string& error) {
    const char* environment = std::getenv("CANWIRE_DEVICE");
    return ReadDeviceOptions(args, use, environment != nullptr ? environment : "", options, words, error);
}

bool ReadDeviceOptions(const ParsedArgs& args, ChannelUse use, const std::string& environmentDevice,
                       DeviceOptions& options, CommandWords& words, std::string& error) {
    // "canwire info 127.0.0.1:4001": the device written where a word goes. Only a
    // host with a dot (or localhost) counts, since "7ab:700" is a filter.
    for (const std::string& word : args.positional) {
        std::string host;
        std::uint16_t port = 0;
        std::string ignored;
        if (tools::ParseDeviceAddress(word, "", host, port, ignored) &&
            (host.find('.') != std::string::npos || host == "localhost")) {
            error = Quote(word) + " looks like the device's address: give the device as --device " + word;
            return false;
        }
    }
    DeviceOptions result;
    CommandWords found;
    std::vector<std::uint32_t> named;
    std::vector<std::string> names;
    if (!ReadMode(args, result, error) || !ReadDevice(args, use, result, error) ||
        !ReadInterfaceNames(args, use, result.ChannelCount(), named, names, found, error) ||
        !ApplyInterfaceNames(args, use, named, names, result, found, error) || !ReadAddresses(args, environmentDevice, result, error))
        return false;
    options = result;
    words = found;
    return true;
}

}  // namespace canwire::cli
