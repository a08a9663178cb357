// canwire bridge: the device's channels as Linux CAN interfaces, so that every
// SocketCAN program (can-utils, Wireshark, python-can's socketcan bus, the kernel's
// ISO-TP) reaches the device: one BridgeRelay per canN=IFACE pair, the link's drops
// and returns on stderr, a summary per pair at exit. Linux only.
// Threading: the main thread reads the arguments, watches the link and the stop
// flag and drains the device reports; each relay runs two threads of its own.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/can_socket.h"
#include "tools/cli/bridge_frames.h"
#include "tools/cli/bridge_relay.h"
#include "tools/cli/commands.h"
#include "tools/cli/link_text.h"
#include "tools/cli/session.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

// How often the main thread looks at the link, the relays and the reports.
constexpr std::int64_t kLookMs = 50;
// Bounds the stack array in DrainReports. One call takes at most 64 reports and the rest wait for
// the next look, so a pause of 50 ms gives room for about 1280 reports a second.
constexpr std::uint32_t kReportsPerRead = 64;

// ChannelUse::None here and in ReadBridgeSettings must agree: the channels come from the
// canN=IFACE words, not from an option.
std::vector<tools::OptionDef> BridgeDefs() {
    return WithDeviceOptions({
        {"create", 0, true, "vcan|vxcan",
         "create each interface that does not exist, up, and remove it at exit (needs CAP_NET_ADMIN; a vxcan "
         "interface IFACE gets the peer IFACE-peer)"},
    }, ChannelUse::None);
}

// Filled by ReadBridgeSettings. `kind` matters only when `create` is true; after a successful
// read, device.channels lists the channels of `pairs` in the same order.
struct BridgeSettings {
    DeviceOptions device;
    std::vector<BridgePair> pairs;
    bool create = false;
    internal::platform::VirtualCanKind kind = internal::platform::VirtualCanKind::Vcan;
};

// Checks the whole command line before any interface or device is touched. On false, `settings`
// may be partly filled and must not be used.
bool ReadBridgeSettings(const ParsedArgs& args, BridgeSettings& settings, std::string& error) {
    CommandWords words;
    if (!ReadDeviceOptions(args, ChannelUse::None, settings.device, words, error) ||
        !ReadBridgePairs(words.words, settings.device.ChannelCount(), settings.pairs, error))
        return false;
    // Last returns null when the option is absent, and the last value when it is repeated.
    if (const std::string* kind = args.Last("create")) {
        if (!ReadCreateKind(*kind, settings.kind, error)) return false;
        settings.create = true;
        if (settings.kind == internal::platform::VirtualCanKind::Vxcan) {
            for (const BridgePair& pair : settings.pairs) {
                // "-peer" adds 5 characters, so a vxcan interface name may have at most 10: a name
                // of 10 gives a peer of 15 and passes, one of 11 gives 16 and is refused. The
                // check covers every pair, also those whose interface already exists.
                if (VxcanPeerName(pair.interface).size() > internal::platform::CAN_INTERFACE_NAME_MAX) {
                    error = "--create vxcan: the peer name '" + VxcanPeerName(pair.interface) +
                            "' is longer than 15 characters (choose a shorter interface name)";
                    return false;
                }
            }
        }
    }
    // The session gets exactly the paired channels in place of whatever list was there:
    // "can1=vcan0 can0=vcan1" gives 1, 0.
    settings.device.channels.clear();
    for (const BridgePair& pair : settings.pairs) settings.device.channels.push_back(pair.channel);
    return true;
}

// The interfaces this run created, removed again when it ends.
class CreatedInterfaces {
public:
    CreatedInterfaces() = default;
    // Runs on every way out of RunBridge, early failures included. Only the named end of a vxcan
    // pair is deleted; the kernel removes its peer with it.
    ~CreatedInterfaces() {
        for (const std::string& name : names) internal::platform::DeleteCanInterface(name);
    }
    // A copy would delete the same interfaces a second time.
    CreatedInterfaces(const CreatedInterfaces&) = delete;
    CreatedInterfaces& operator=(const CreatedInterfaces&) = delete;
    void Add(const std::string& name) { names.push_back(name); }

private:
    std::vector<std::string> names;
};

// Asks for the queue's length, then takes at most that many reports. Returns the number taken, 0
// when a query fails. With 100 queued, one call takes 64 and the next the other 36.
std::uint32_t DrainReports(const Session& session) {
    std::uint32_t queued = 0;
    VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORT_COUNT, &queued);
    if (queued == 0) return 0;
    DeviceReport reports[kReportsPerRead];
    ReportBuffer buffer{reports, queued < kReportsPerRead ? queued : kReportsPerRead, 0};
    const std::uint32_t n = buffer.count;
    return VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORTS, &buffer) == 1 ? n : 0;
}

// On false the contents of `status` must not be used.
bool ReadLink(const Session& session, LinkStatus& status) {
    return VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_LINK_STATUS, &status) == 1;
}

// Sets up in the order interfaces, sockets, device, relays, so a missing interface ends the
// command before the device is opened. Returns kExitOk after a stop request and kExitFailure when
// an interface fails while running.
int RunBridge(const ParsedArgs& args, const std::atomic<bool>& stop) {
    BridgeSettings settings;
    std::string error;
    if (!ReadBridgeSettings(args, settings, error)) return Usage("bridge", error);

    // Declared before the sockets, the session and the relays, so it is destroyed after them: the
    // interfaces go only when nothing here uses them any more.
    CreatedInterfaces created;
    std::vector<std::unique_ptr<internal::platform::CanSocket>> sockets;
    for (const BridgePair& pair : settings.pairs) {
        // An interface that already exists is used as it is and not recorded, so it is still there
        // after exit.
        if (settings.create && !internal::platform::CanInterfaceExists(pair.interface)) {
            const std::string peer = VxcanPeerName(pair.interface);
            if (!internal::platform::CreateCanInterface(pair.interface, settings.kind, peer, error))
                return Failure("bridge", error);
            // Recorded before the socket is opened, so that a failure on this pair or a later one
            // still removes the interface.
            created.Add(pair.interface);
            Note("bridge", "created " + pair.interface +
                               (settings.kind == internal::platform::VirtualCanKind::Vxcan ? " and its peer " + peer : "") +
                               " (removed at exit)");
        }
        auto socket = std::make_unique<internal::platform::CanSocket>();
        if (!socket->Open(pair.interface, error)) {
            // The hint on making the interface is added only when it is missing; for other faults
            // the message from Open stands alone.
            if (!internal::platform::CanInterfaceExists(pair.interface))
                error += " (make it: ip link add dev " + pair.interface + " type vcan && ip link set up " +
                         pair.interface + "; or give --create vcan)";
            return Failure("bridge", error);
        }
        sockets.push_back(std::move(socket));
    }
    Session session(settings.device);
    if (!session.Start(error)) return Failure("bridge", error);

    // The baseline for the closing summary, which reports differences: 5 losses counted here and 7
    // at the end print as 2.
    LinkStatus first{};
    const bool linkKnown = ReadLink(session, first);
    std::vector<std::unique_ptr<BridgeRelay>> relays;
    std::string joined;
    for (std::size_t i = 0; i < settings.pairs.size(); ++i) {
        const BridgePair& pair = settings.pairs[i];
        // The loop above pushed one socket per pair or returned, so sockets[i] belongs to
        // pairs[i]. The relay owns it from here on.
        relays.push_back(std::make_unique<BridgeRelay>(session.Type(), session.Index(), pair, std::move(sockets[i])));
        joined += (joined.empty() ? "" : ", ") + ("can" + std::to_string(pair.channel) + "=" + pair.interface);
    }
    // Threads start only when all relays exist.
    for (auto& relay : relays) relay->Start();
    std::fprintf(stderr, "canwire bridge: %s joined to the device at %s; Ctrl-C stops\n", joined.c_str(),
                 session.Describe().c_str());

    LinkWatch link;
    // The lines returned for this first reading are dropped; the start message has just been
    // printed.
    if (linkKnown) link.Update(first, settings.device.server);
    std::uint64_t reports = 0;
    int status = kExitOk;
    while (!stop.load()) {
        LinkStatus now{};
        // A failed reading is skipped and tried again at the next look; it does not end the
        // bridge.
        if (ReadLink(session, now)) {
            for (const std::string& line : link.Update(now, settings.device.server))
                std::fprintf(stderr, "canwire bridge: %s\n", line.c_str());
        }
        reports += DrainReports(session);
        bool failed = false;
        // Goes through all relays before stopping, so that every interface that failed by now is
        // named.
        for (const auto& relay : relays) {
            if (relay->InterfaceFailed()) {
                std::fprintf(stderr, "canwire bridge: %s went away (or its socket failed); stopping\n",
                             relay->Pair().interface.c_str());
                failed = true;
            }
        }
        if (failed) {
            status = kExitFailure;
            break;
        }
        // Also bounds the reaction to Ctrl-C: the stop flag is looked at again after about 50 ms.
        tools::SleepMs(kLookMs);
    }
    // Stop joins the relay's threads, so the counters are final before Summary reads them.
    for (auto& relay : relays) relay->Stop();
    reports += DrainReports(session);
    for (const auto& relay : relays) std::fprintf(stderr, "canwire bridge: %s\n", relay->Summary().c_str());
    LinkStatus last{};
    // Needs both the first and the last reading; without either, this line is left out, and the
    // count of device reports with it.
    if (linkKnown && ReadLink(session, last)) {
        const std::uint32_t lost = last.connectionsLost - first.connectionsLost;
        std::fprintf(stderr, "canwire bridge: link lost %u time%s (%u frames lost with it); %llu device reports "
                     "(not CAN traffic, not written)\n", lost, lost == 1 ? "" : "s",
                     last.framesLost - first.framesLost, static_cast<unsigned long long>(reports));
    }
    return status;
}

}  // namespace

const Command kBridgeCommand = {"bridge", "[options] canN=IFACE...",
                                "join channels to Linux CAN interfaces (vcan, vxcan), both ways", BridgeDefs,
                                RunBridge};

}  // namespace canwire::cli
