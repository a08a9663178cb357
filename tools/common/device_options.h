// The options every canwire command shares, and interface names taken as channels.
// Threading: pure functions and plain values, any thread.
//
// The shared options: mode, address, ports, device type and index, channel. The
// can-utils habit of naming the interface first: canwire chooses channels with
// --channel, and takes a positional "canN" as channel N when nothing contradicts
// it, with a one-line note saying so:
//   canwire send --port 4001 can1 123#11     sends on channel 1
//   canwire dump --port 4001 can0,123:7FF     shows channel 0, filtered
// Any other interface name ("vcan0") is refused with that hint.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/common/option_parser.h"

namespace canwire::cli {

struct DeviceOptions {
    bool server = false;                 // --mode server
    std::string address = "127.0.0.1";   // --address or --device (client mode): dotted, or a host name
    std::uint16_t port = 0;              // --port (client mode, required)
    std::uint16_t localPort = 0;         // --local-port (server mode, required)
    // 47, the 4-channel model: it serves channels 0 to 3 whichever model the
    // device is (the library takes every type but 36 as 4-channel).
    std::uint32_t type = CANWIRE_DEVICE_TYPE_4CH;
    std::uint32_t index = 0;
    std::vector<std::uint32_t> channels{0};
    std::uint32_t ChannelCount() const;
};

// None: no channel to choose (info, peers): no --channel, no interface names.
// One: a single channel (send, gen). Several: dump's lists, "all", and the
// can-utils names "any" (every channel) and "canN,FILTER,...", and the filter
// words that stand alone ("123:7FF", "#FF", "j").
enum class ChannelUse { None, One, Several };
// Both: client and server mode. ServerOnly: the command serves server mode alone
// (peers), so the client mode's --address and --port are not offered.
enum class ModeUse { Both, ServerOnly };

// What the positional arguments hold once the interface names are taken out.
struct CommandWords {
    std::vector<std::string> words;                                   // frames or filters, in order
    std::map<std::uint32_t, std::vector<std::string>> channelFilters;  // "can0,123:7FF": 0 -> {"123:7FF"}
    std::vector<std::string> commonFilters;                            // "any,123:7FF": {"123:7FF"}
    std::string note;  // the one-line note when an interface name chose the channels
};

// The shared options a command uses, and --help.
std::vector<tools::OptionDef> DeviceOptionDefs(ChannelUse use = ChannelUse::Several, ModeUse modes = ModeUse::Both);
// In client mode the device is --device ADDR:PORT, or --address and --port, or,
// when none of them is given, `environmentDevice` (CANWIRE_DEVICE, "" when unset).
// The form without it reads CANWIRE_DEVICE from the environment.
bool ReadDeviceOptions(const tools::ParsedArgs& args, ChannelUse use, DeviceOptions& options, CommandWords& words,
                       std::string& error);
bool ReadDeviceOptions(const tools::ParsedArgs& args, ChannelUse use, const std::string& environmentDevice,
                       DeviceOptions& options, CommandWords& words, std::string& error);

}  // namespace canwire::cli
