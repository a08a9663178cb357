// The commands of the canwire tool, one file each (dump, send and gen; info and
// peers share info_commands.cpp), and what they share: exit statuses, the messages
// for bad input and failures, the pause before a sending command closes.
// Every command reads and checks all of its arguments before it opens the device:
// bad input gives one message and status 2 and sends nothing.
// Threading: main thread only; `stop` is set by the platform's interrupt handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/common/device_options.h"
#include "tools/common/option_parser.h"

namespace canwire::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the device could not be reached, or a send failed
constexpr int kExitUsage = 2;    // bad input
// Pause between two polls of the library's queues when nothing was there.
constexpr std::int64_t kPollPauseMs = 10;

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    std::vector<tools::OptionDef> (*defs)();
    int (*run)(const tools::ParsedArgs& args, const std::atomic<bool>& stop);
};

extern const Command kDumpCommand;
extern const Command kSendCommand;
extern const Command kGenCommand;
extern const Command kPlayCommand;
extern const Command kInfoCommand;
extern const Command kPeersCommand;
extern const Command kHubCommand;
// Linux only: the channels as SocketCAN interfaces (bridge_command.cpp).
extern const Command kBridgeCommand;
// The commands that exist on this system alone, after the others in the list:
// on Linux the bridge (system_commands_linux.cpp), elsewhere none
// (system_commands_other.cpp); CMake picks the file.
std::vector<const Command*> SystemCommands();

// "canwire send: MESSAGE" and "Try 'canwire send --help'." on stderr; returns 2.
int Usage(const std::string& command, const std::string& message);
// "canwire send: MESSAGE" on stderr; returns 1.
int Failure(const std::string& command, const std::string& message);
// "canwire send: note: MESSAGE" on stderr, when MESSAGE is not empty.
void Note(const std::string& command, const std::string& message);

// Server mode: "no device connected within 3000 ms" (or "fewer than 2 devices").
std::string TooFewPeers(std::uint64_t expected, std::int64_t waitMs);
// A command's own options followed by the shared device options it uses.
std::vector<tools::OptionDef> WithDeviceOptions(std::vector<tools::OptionDef> own, ChannelUse use,
                                                ModeUse modes = ModeUse::Both);
// The marker frame the device sends: all zero but reserved[0] = 1.
bool IsMarker(const CanFrame& frame);

}  // namespace canwire::cli
