// canwire: host command-line tool over the exported functions — dump, send, gen,
// play, info and peers (one file each, see commands.h). This file picks the command,
// parses its options and shows the help.
// Exit status: 0 done, 1 the device could not be reached or a send failed, 2 bad input.
// Threading: main thread only; Ctrl-C sets `stopRequested` from the platform's
// interrupt handler.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/interrupt.h"
#include "tools/cli/commands.h"
#include "tools/cli/help_text.h"
#include "tools/common/help_doc.h"

using namespace canwire::cli;

namespace {

// Shared by the interrupt handler, which sets it, and the running command, which polls it. It has
// static storage, so it stays valid whenever the handler fires.
std::atomic<bool> stopRequested{false};

const Command* const kCommands[] = {&kDumpCommand, &kSendCommand, &kGenCommand, &kPlayCommand, &kInfoCommand,
                                    &kPeersCommand, &kHubCommand};

// Every command: the common ones, then those of this system (SystemCommands).
std::vector<const Command*> AllCommands() {
    std::vector<const Command*> all(std::begin(kCommands), std::end(kCommands));
    const auto more = SystemCommands();
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void PrintTopHelp(std::FILE* to) {
    std::fprintf(to, "usage: canwire COMMAND [options]\n\ncommands:\n");
    for (const Command* c : AllCommands()) std::fprintf(to, "  %-7s %s\n", c->name, c->summary);
    std::fprintf(to, "\n'canwire COMMAND --help' shows a command's options.\n"
                     "'canwire --version' prints the version.\n"
                     "Exit status: 0 done, 1 the device failed, 2 bad input.\n");
}

void PrintCommandHelp(const Command& command, const std::vector<canwire::tools::OptionDef>& defs) {
    const std::string name = command.name;
    std::printf("usage: canwire %s %s\n%s\n\noptions:\n%s", command.name, command.synopsis, command.summary,
                canwire::tools::FormatOptionHelp(defs).c_str());
    const auto notes = CommandNotes(name);
    if (!notes.empty()) std::printf("\n%s", canwire::tools::HelpText(notes).c_str());
    if (name == "dump")
        std::printf("\nFilters, as candump's (after canN, or alone for every channel):\n%s",
                    canwire::tools::HelpText(FilterBlocks()).c_str());
}

// The manual page, from the same texts and option tables as --help.
void PrintManPage() {
    using namespace canwire::tools;
    ManPage page;
    page.name = "canwire";
    page.summary = "command-line tool for a network-attached CAN-bus interface device";
    page.version = CANWIRE_VERSION_STRING;
    // Each command with its own options; the options they share once, under OPTIONS.
    const auto shared = canwire::cli::DeviceOptionDefs(canwire::cli::ChannelUse::Several);
    const auto isShared = [&shared](const OptionDef& def) {
        for (const auto& s : shared)
            if (s.longName == def.longName) return true;
        return false;
    };
    std::vector<DocBlock> commands;
    for (const Command* c : AllCommands()) {
        page.synopsis.push_back(std::string(c->name) + " " + c->synopsis);
        commands.push_back(Heading(c->name));
        commands.push_back(Para(std::string(c->summary) + "."));
        for (const auto& block : CommandNotes(c->name)) commands.push_back(block);
        std::vector<OptionDef> own;
        for (const auto& def : c->defs())
            if (!isShared(def)) own.push_back(def);
        for (const auto& block : OptionBlocks(own)) commands.push_back(block);
    }
    page.synopsis.push_back("--version");
    std::vector<DocBlock> options = {
        Para("Every command takes these, but for --channel, which play (its assignments choose the channels), "
             "bridge (its pairs do), hub (it serves every channel), info and peers do not take, and --device, "
             "--address and --port, which peers (server mode only) does not; send and gen take a single "
             "channel.")};
    for (const auto& block : OptionBlocks(shared)) options.push_back(block);
    page.sections = {{"DESCRIPTION", DescriptionBlocks()}, {"COMMANDS", commands},
                     {"OPTIONS", options},                 {"FILTERS", FilterBlocks()},
                     {"EXAMPLES", ExampleBlocks()},        {"EXIT STATUS", ExitStatusBlocks()},
                     {"ENVIRONMENT", EnvironmentBlocks()},
                     {"SEE ALSO", {Para("canwire-sim(1); the can-utils programs candump, cansend, cangen and "
                                        "canplayer, whose habits these commands follow.")}}};
    std::printf("%s", RenderManPage(page).c_str());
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
    if (name == "--man") {  // for the build, which writes canwire(1) from it
        PrintManPage();
        return kExitOk;
    }
    if (name == "--version") {
        std::printf("canwire %s\n", CANWIRE_VERSION_STRING);
        return kExitOk;
    }
    const Command* command = nullptr;
    std::string names;
    for (const Command* c : AllCommands()) {
        if (name == c->name) command = c;
        names += (names.empty() ? "" : ", ") + std::string(c->name);
    }
    if (command == nullptr) return Usage("", "unknown command '" + name + "' (" + names + ")");

    const std::vector<std::string> rest(argv + 2, argv + argc);
    const auto defs = command->defs();
    canwire::tools::ParsedArgs args;
    std::string error;
    if (!canwire::tools::ParseArgs(defs, rest, args, error)) return Usage(command->name, error);
    if (args.Has("help")) {
        PrintCommandHelp(*command, defs);
        return kExitOk;
    }
    canwire::internal::platform::InstallInterruptHandler(stopRequested);
    return command->run(args, stopRequested);
}
