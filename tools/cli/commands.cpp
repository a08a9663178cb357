// What the canwire commands share (see commands.h). Threading: main thread only.
#include "tools/cli/commands.h"

#include <cstdio>

#include "tools/common/device_options.h"

namespace canwire::cli {

// An empty command stands for the tool itself, so the hint becomes "Try 'canwire --help'."
int Usage(const std::string& command, const std::string& message) {
    const std::string name = command.empty() ? "canwire" : "canwire " + command;
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), message.c_str(), name.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "canwire %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

// The empty check lets RunDump pass settings.note unconditionally, whether or not an interface
// name chose the channels.
void Note(const std::string& command, const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "canwire %s: note: %s\n", command.c_str(), message.c_str());
}

// An expected count of 1 gives "no device", since fewer than one means none; 2 gives "fewer than 2
// devices".
std::string TooFewPeers(std::uint64_t expected, std::int64_t waitMs) {
    const std::string who = expected == 1 ? "no device" : "fewer than " + std::to_string(expected) + " devices";
    return who + " connected within " + std::to_string(waitMs) + " ms";
}

std::vector<tools::OptionDef> WithDeviceOptions(std::vector<tools::OptionDef> own, ChannelUse use, ModeUse modes) {
    auto common = DeviceOptionDefs(use, modes);
    own.insert(own.end(), common.begin(), common.end());
    return own;
}

// Looks at these two fields alone, not at id or data. Dumper::ReadFrames asks this before
// filtering, so markers bypass the filters and stay out of the frame statistics.
bool IsMarker(const CanFrame& frame) { return frame.reserved[0] == 1 && frame.sendMode == 0; }

}  // namespace canwire::cli
