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

const Command* const kCommands[] = {&kDumpCommand, &kSendCommand, &kGenCommand, &kInfoCommand, &kPeersCommand};

void PrintTopHelp(std::FILE* to) {
    std::fprintf(to, "usage: canwire COMMAND [options]\n\ncommands:\n");
    for (const Command* c : kCommands) std::fprintf(to, "  %-7s %s\n", c->name, c->summary);
    std::fprintf(to, "\n'canwire COMMAND --help' shows a command's options.\n"
                     "'canwire --version' prints the version.\n"
                     "Exit status: 0 done, 1 the device failed, 2 bad input.\n");
}

void PrintCommandHelp(const Command& command, const std::vector<canwire::tools::OptionDef>& defs) {
    std::printf("usage: canwire %s %s\n%s\n\noptions:\n%s", command.name, command.synopsis, command.summary,
                canwire::tools::FormatOptionHelp(defs).c_str());
    std::printf("\nChannels are chosen with --channel; an interface name canN, as can-utils writes it, is\n"
                "taken as channel N when nothing contradicts it.\n");
    if (std::string(command.name) == "dump")
        std::printf("Times (-L, -t): each frame's host time is its device time stamp, tied to the host clock\n"
                    "at the connection's first read; frames without a stamp get the time they were polled.\n"
                    "In server mode with several devices connected, their frames arrive together: the\n"
                    "library's receive call does not say which device sent a frame.\n");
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
    if (command == nullptr) return Usage("", "unknown command '" + name + "' (dump, send, gen, info, peers)");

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
