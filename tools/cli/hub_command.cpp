// canwire hub: one process owns the device and serves other programs, on the
// device's own protocol (--serve: canwire hosts connect to the hub as to the
// device) and on socketcand's (--socketcand: python-can's socketcand interface and
// the other tools of that protocol). The work is tools/hub; this file reads the
// options.
// Threading: main thread (the hub's loop); `stop` is set by the interrupt handler.
#include <cstdio>
#include <string>

#include "tools/cli/commands.h"
#include "tools/common/number_syntax.h"
#include "tools/hub/hub.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

std::vector<tools::OptionDef> HubDefs() {
    return WithDeviceOptions({
        {"serve", 0, true, "[ADDR:]PORT", "serve the device's protocol here (canwire hosts connect as to the device)"},
        {"socketcand", 0, true, "[ADDR:]PORT", "serve socketcand's protocol here (raw mode; no authentication)"},
        {"max-clients", 0, true, "N", "clients served at once, both ports together (default 64)"},
    }, ChannelUse::None);
}

// "[ADDR:]PORT": a dotted IPv4 address (default 127.0.0.1) and a port (0 picks a
// free one, which the hub prints).
bool ReadEndpoint(const ParsedArgs& args, const std::string& name, bool& given, std::string& address,
                  std::uint16_t& port, std::string& error) {
    const std::string* text = args.Last(name);
    if (text == nullptr) return true;
    given = true;
    const std::string what = args.Spelling(name);
    const std::size_t colon = text->rfind(':');
    if (colon != std::string::npos) {
        address = text->substr(0, colon);
        if (!tools::ParseIpv4(address, what, error)) return false;
    }
    return tools::ParsePort(colon == std::string::npos ? *text : text->substr(colon + 1), what, true, port, error);
}

int RunHub(const ParsedArgs& args, const std::atomic<bool>& stop) {
    hub::HubOptions options;
    std::string error;
    CommandWords words;
    std::uint64_t maxClients = options.maxClients;
    if (!ReadDeviceOptions(args, ChannelUse::None, options.device, words, error) ||
        !ReadEndpoint(args, "serve", options.serve, options.serveAddress, options.servePort, error) ||
        !ReadEndpoint(args, "socketcand", options.socketcand, options.socketcandAddress, options.socketcandPort,
                      error) ||
        !tools::ReadUnsigned(args, "max-clients", 4000, maxClients, error))
        return Usage("hub", error);
    if (!words.words.empty()) return Usage("hub", "unexpected argument '" + words.words.front() + "'");
    if (!options.serve && !options.socketcand) return Usage("hub", "give --serve PORT, --socketcand PORT or both");
    if (maxClients == 0) return Usage("hub", args.Spelling("max-clients") + ": at least 1 client");
    if (options.serve && options.socketcand && options.servePort != 0 && options.servePort == options.socketcandPort &&
        options.serveAddress == options.socketcandAddress)
        return Usage("hub", "--serve and --socketcand name the same port");
    options.maxClients = static_cast<std::uint32_t>(maxClients);

    hub::Hub hubProcess(options, stop, stderr);
    if (!hubProcess.Start(error)) return Failure("hub", error);
    hubProcess.Run();
    return kExitOk;
}

}  // namespace

const Command kHubCommand = {
    "hub", "[options] [--serve [ADDR:]PORT] [--socketcand [ADDR:]PORT]",
    "share the device with other programs (canwire hosts, socketcand)", HubDefs, RunHub};

}  // namespace canwire::cli
