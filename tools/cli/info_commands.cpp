// canwire info and canwire peers: what the device says about itself, and the
// devices connected in server mode.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/cli/link_text.h"
#include "tools/cli/session.h"
#include "tools/common/cli_format.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

// The device options, with nothing positional.
bool ReadDeviceOnly(const ParsedArgs& args, ModeUse modes, DeviceOptions& device, std::string& error) {
    // `args.Last` gives null when --mode is absent, so the null test must come before the
    // dereference. Only peers passes ServerOnly; info passes Both and skips this check.
    if (modes == ModeUse::ServerOnly && (args.Last("mode") == nullptr || *args.Last("mode") != "server")) {
        error = "peers lists the devices connected in server mode: give --mode server";
        return false;
    }
    // ReadDeviceOptions puts what is not an option into `words`. Neither command here takes any,
    // so a leftover is refused, and the message names just the first one.
    CommandWords words;
    if (!ReadDeviceOptions(args, ChannelUse::None, device, words, error)) return false;
    if (!words.words.empty()) {
        error = "unexpected argument '" + words.words.front() + "'";
        return false;
    }
    return true;
}

// --- info --------------------------------------------------------------------

std::vector<tools::OptionDef> InfoDefs() {
    return WithDeviceOptions({
        {"wait", 'w', true, "MS", "wait up to MS milliseconds for the device to report (default 500)"},
    }, ChannelUse::None);
}

int RunInfo(const ParsedArgs& args, const std::atomic<bool>& stop) {
    DeviceOptions options;
    std::string error;
    std::uint64_t waitMs = 500;
    if (!ReadDeviceOnly(args, ModeUse::Both, options, error) ||
        !tools::ReadUnsigned(args, "wait", 3600000, waitMs, error))
        return Usage("info", error);

    Session session(options);
    if (!session.Start(error)) return Failure("info", error);
    // In server mode the board information is a connected device's: wait for one.
    if (options.server &&
        !session.WaitForPeers(1, static_cast<std::int64_t>(waitMs), stop))
        return Failure("info", TooFewPeers(1, static_cast<std::int64_t>(waitMs)) + " to port " +
                                   std::to_string(options.localPort));
    BoardInfo info{};
    const std::int64_t deadline = tools::NowMs() + static_cast<std::int64_t>(waitMs);
    while (true) {
        if (VCI_ReadBoardInfo(session.Type(), session.Index(), &info) != 1)
            return Failure("info", "cannot read the board information");
        if ((info.hasPeer && info.serial[0] != '\0') || tools::NowMs() >= deadline || stop.load()) break;
        tools::SleepMs(kPollPauseMs);
    }
    std::printf("device: type %u index %u, %s\n", session.Type(), session.Index(), session.Describe().c_str());
    for (const auto& line : DescribeBoardInfo(info)) {
        // The device does not say how many channels it has: the count is the type's.
        const bool channels = line.rfind("channels: ", 0) == 0;
        std::printf("%s%s\n", line.c_str(),
                    channels ? (args.Has("type") ? " (as --type says; the device does not report its own)"
                                                 : " (type 47's; the device does not report its own: "
                                                   "give --type 36 for a 2-channel one)")
                             : "");
    }
    if (options.server) std::printf("peers: %u\n", session.PeerCount());
    LinkStatus link{};
    if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_LINK_STATUS, &link) == 1) {
        for (const auto& line : DescribeLinkStatus(link, options.server)) std::printf("%s\n", line.c_str());
    }
    return kExitOk;
}

// --- peers -------------------------------------------------------------------

std::vector<tools::OptionDef> PeersDefs() {
    // The defaults named in these texts are the starting values of `waitMs` and `expect` in
    // RunPeers; change both together.
    return WithDeviceOptions({
        {"wait", 'w', true, "MS", "wait up to MS milliseconds for devices to connect (default 2000)"},
        {"expect", 0, true, "N", "stop waiting once N devices are connected (default 1)"},
        {"drop", 0, true, "HANDLE", "then disconnect the device with this handle"},
    }, ChannelUse::None, ModeUse::ServerOnly);
}

// The count is taken once and the rows are read after it. The list stops at the first index that
// cannot be read, so it can be shorter than the heading says.
void PrintPeers(const Session& session) {
    const std::uint32_t count = session.PeerCount();
    std::printf("%u device%s connected\n", count, count == 1 ? "" : "s");
    if (count > 0) std::printf("index  address          port   handle\n");
    for (std::uint32_t i = 0; i < count; ++i) {
        ClientInfo client{};
        // `index` is an input here: it tells the library which peer to describe in the rest of the
        // record.
        client.index = static_cast<std::int32_t>(i);
        if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_PEER_INFO, &client) != 1) break;
        // Ends the text inside the array whatever was written there, so %s cannot read past it.
        client.ip[sizeof client.ip - 1] = '\0';
        std::printf("%-5u  %-15s  %-5u  %u\n", i, client.ip, client.port, static_cast<unsigned>(client.handle));
    }
}

int RunPeers(const ParsedArgs& args, const std::atomic<bool>& stop) {
    DeviceOptions options;
    std::string error;
    std::uint64_t waitMs = 2000;
    std::uint64_t expect = 1;
    std::uint64_t drop = 0;
    if (!ReadDeviceOnly(args, ModeUse::ServerOnly, options, error) ||
        !tools::ReadUnsigned(args, "wait", 3600000, waitMs, error) ||
        !tools::ReadUnsigned(args, "expect", 100000, expect, error) ||
        !tools::ReadUnsigned(args, "drop", UINT32_MAX, drop, error))
        return Usage("peers", error);

    Session session(options);
    if (!session.Start(error)) return Failure("peers", error);
    // The result is ignored on purpose of the listing: with too few devices, those present are
    // still shown. --expect 0 does not wait at all.
    session.WaitForPeers(static_cast<std::uint32_t>(expect), static_cast<std::int64_t>(waitMs), stop);
    PrintPeers(session);
    // The presence of the option decides, not its value, because `drop` is 0 both when it is
    // absent and after --drop 0. The list above was printed first, so it still includes the device
    // about to be disconnected.
    if (!args.Has("drop")) return kExitOk;
    ClientInfo target{};
    target.handle = drop;
    if (VCI_SetReference(session.Type(), session.Index(), 0, CANWIRE_REF_DROP_PEER, &target) != 1)
        return Failure("peers", "no connected device has handle " + std::to_string(drop));
    std::printf("dropped handle %llu\n", static_cast<unsigned long long>(drop));
    return kExitOk;
}

}  // namespace

// Defined outside the unnamed namespace because the command table in main.cpp points to it; the
// functions it refers to can stay local.
const Command kInfoCommand = {"info", "[options]", "print the board information: channels, serial, peer, mode",
                              InfoDefs, RunInfo};
const Command kPeersCommand = {"peers", "--mode server --local-port PORT [options]",
                               "list the devices connected in server mode", PeersDefs, RunPeers};

}  // namespace canwire::cli
