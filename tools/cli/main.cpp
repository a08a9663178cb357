// canwire: host command-line tool over the exported functions — dump, send, gen,
// info and peers (one file each, see commands.h). This file picks the command,
// parses its options and shows the help.
// Exit status: 0 done, 1 the device could not be reached or a send failed, 2 bad input.
// Threading: main thread only; Ctrl-C sets `stopRequested` from the platform's
// interrupt handler.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/interrupt.h"
#include "tools/cli/commands.h"

using namespace canwire::cli;

namespace {

std::atomic<bool> stopRequested{false};

const Command* const kCommands[] = {&kDumpCommand, &kSendCommand, &kGenCommand, &kInfoCommand, &kPeersCommand,
                                    &kHubCommand};

void PrintTopHelp(std::FILE* to) {
    std::fprintf(to, "usage: canwire COMMAND [options]\n\ncommands:\n");
    for (const Command* c : kCommands) std::fprintf(to, "  %-7s %s\n", c->name, c->summary);
    std::fprintf(to, "\n'canwire COMMAND --help' shows a command's options.\n"
                     "'canwire --version' prints the version.\n"
                     "Exit status: 0 done, 1 the device failed, 2 bad input.\n");
}

// What a command's help says after its options: how it ends, and what it prints then.
const char* HowItEnds(const std::string& name) {
    if (name == "dump")
        return "Runs until Ctrl-C (or -n COUNT frames, or -T MS without traffic), then exits with status 0;\n"
               "with --stats it prints the frame count, the rate and the frames dropped by full receive\n"
               "queues on stderr.\n";
    if (name == "send")
        return "Ends once every frame is sent; with -e once every frame came back, or after --wait.\n";
    if (name == "gen")
        return "Runs until Ctrl-C (or -n COUNT, or --duration), then prints a summary on stderr: frames\n"
               "sent, the time, the rate (for runs of more than a tenth of a second) and frames failed.\n";
    if (name == "info") return "Ends once the device has reported its serial number, or after --wait.\n";
    if (name == "hub")
        return "Runs until Ctrl-C (or a termination request), then ends every client's connection in order\n"
               "and prints a summary on stderr: clients served, frames each way, frames dropped per client.\n";
    return "Ends after listing the devices, once --expect of them are connected or after --wait.\n";
}

void PrintCommandHelp(const Command& command, const std::vector<canwire::tools::OptionDef>& defs) {
    const std::string name = command.name;
    std::printf("usage: canwire %s %s\n%s\n\noptions:\n%s\n%s", command.name, command.synopsis, command.summary,
                canwire::tools::FormatOptionHelp(defs).c_str(), HowItEnds(name));
    if (name == "dump" || name == "send" || name == "gen")
        std::printf("\nChannels are chosen with --channel; an interface name canN, as can-utils writes it, is\n"
                    "taken as channel N when nothing contradicts it.\n");
    if (name == "hub")
        std::printf("\nBoth ports listen on 127.0.0.1 unless an address is given. socketcand's protocol has no\n"
                    "authentication: whoever reaches its port may read and send on the bus. Every client gets\n"
                    "every frame, error event, report and marker of the device; a frame a client sends goes to\n"
                    "the device and to the other clients of its channel, not back to it. Each client has its\n"
                    "own queue: one that reads slowly loses its own oldest frames (counted), one that reads\n"
                    "nothing for the link timeout is dropped. While the device link is down, the clients'\n"
                    "connections are ended in order and new ones refused until it is back. One line on stderr\n"
                    "per client that comes or goes and per link drop and return.\n");
    if (name == "dump")
        std::printf("\nFilters, as candump's (after canN, or alone for every channel):\n"
                    "  ID:MASK   passes when can_id & MASK == ID & MASK; can_id carries 80000000 for an\n"
                    "            extended frame and 40000000 for a remote one, an 8-digit ID sets 80000000\n"
                    "  ID~MASK   passes the frames that ID:MASK does not\n"
                    "  #ERRMASK  shows the error events of these classes (hex, as SocketCAN's error frames:\n"
                    "            004 controller, 008 protocol, 040 bus off, 080 bus error); without one\n"
                    "            every error event shows, #0 shows none\n"
                    "  j         a frame must pass every filter of its set, not one of them\n"
                    "  Examples: can0,123:7FF (123 in any format), can0,123:C00007FF (the standard data\n"
                    "  frame 123 only), can1,12345678:DFFFFFFF (the extended data frame only),\n"
                    "  any,0~0,#FFFFFFFF (error events only).\n"
                    "\nTimes (-L, -t): each frame's host time is when it arrived at the library, from the\n"
                    "library's mapping of its connection's device clock (however late it is read; each\n"
                    "device's own in server mode); frames without a stamp get the time they were polled.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintTopHelp(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintTopHelp(stdout);
        return kExitOk;
    }
    if (name == "--version") {
        std::printf("canwire %s\n", CANWIRE_VERSION_STRING);
        return kExitOk;
    }
    const Command* command = nullptr;
    for (const Command* c : kCommands)
        if (name == c->name) command = c;
    if (command == nullptr) return Usage("", "unknown command '" + name + "' (dump, send, gen, info, peers, hub)");

    const std::vector<std::string> rest(argv + 2, argv + argc);
    const auto defs = command->defs();
    canwire::tools::ParsedArgs args;
    std::string error;
    if (!canwire::tools::ParseArgs(defs, rest, args, error)) return Usage(command->name, error);
    if (args.Has("help")) {
        PrintCommandHelp(*command, defs);
        return kExitOk;
    }
    canwire::platform::InstallInterruptHandler(stopRequested);
    return command->run(args, stopRequested);
}
