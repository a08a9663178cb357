// Session: one opened and started device for the canwire tool (see session.h).
// Threading: main thread only.
#include "tools/cli/session.h"

#include <algorithm>
#include <cstring>

#include "platform/host_lookup.h"
#include "tools/cli/frame_time.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

Session::Session(const DeviceOptions& options_) : options(options_) {}

// Undoes just what Start achieved, the channels in reverse order and then the device. If the
// second channel failed to start, the first is reset and the device closed; if opening failed,
// nothing is called.
Session::~Session() {
    for (auto it = started.rbegin(); it != started.rend(); ++it) VCI_ResetCAN(options.type, options.index, *it);
    if (opened) VCI_CloseDevice(options.type, options.index);
}

std::string Session::Describe() const {
    if (options.server) return "server port " + std::to_string(options.localPort);
    return options.address + ":" + std::to_string(options.port);
}

namespace {

// What a failed start says after the library's reason, by the reason's kind.
std::string ConnectHint(std::uint32_t lastError) {
    switch (lastError) {
        case CANWIRE_LINK_REFUSED:
            return " (nothing listens there: is the device running, is the port right?)";
        case CANWIRE_LINK_TIMED_OUT:
            return " (no answer: is the address right, is the device on and on this network?)";
        case CANWIRE_LINK_UNREACHABLE: return " (no route to it: check the address and this host's network)";
        case CANWIRE_LINK_BAD_ADDRESS: return " (the address or port cannot be used)";
        default: return "";
    }
}

std::string ListenHint(const std::string& reason) {
    if (internal::platform::IsAddressInUse(reason))
        return " (another program listens there, another canwire perhaps: stop it or choose another --local-port)";
    return "";
}

}  // namespace

bool Session::Start(std::string& error) {
    const std::uint32_t type = options.type;
    const std::uint32_t index = options.index;
    std::string address = options.address;
    if (!options.server) {
        std::string reason;
        if (!internal::platform::ResolveIpv4(options.address, address, reason)) {
            error = "cannot find the address of '" + options.address + "': " + reason;
            return false;
        }
    }
    if (VCI_OpenDevice(type, index) != 1) {
        error = "cannot open device type " + std::to_string(type) + " index " + std::to_string(index);
        return false;
    }
    opened = true;
    std::uint32_t mode = options.server ? 1 : 0;
    VCI_SetReference(type, index, 0, CANWIRE_REF_WORK_MODE, &mode);
    if (options.server) {
        std::uint32_t port = options.localPort;
        VCI_SetReference(type, index, 0, CANWIRE_REF_LOCAL_PORT, &port);
    } else {
        VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_IP, &address[0]);
        std::uint32_t port = options.port;
        VCI_SetReference(type, index, 0, CANWIRE_REF_REMOTE_PORT, &port);
    }
    for (std::uint32_t channel : options.channels) {
        if (VCI_StartCAN(type, index, channel) == 1) {
            started.push_back(channel);
            continue;
        }
        LinkStatus link{};  // the library's reason, e.g. "connection refused by 127.0.0.1:1"
        const bool known = VCI_GetReference(type, index, 0, CANWIRE_REF_LINK_STATUS, &link) == 1;
        const std::string reason = known ? std::string(link.reason, strnlen(link.reason, sizeof link.reason)) : "";
        if (options.server) {
            // The library says that it cannot listen; the OS says why.
            const std::string why = internal::platform::ListenProblem(options.localPort);
            error = "cannot listen on port " + std::to_string(options.localPort) +
                    (why.empty() ? "" : ": " + why + ListenHint(why));
        } else {
            const std::string where = Describe() + (address != options.address ? " (" + address + ")" : "");
            error = "cannot connect to the device at " + where;
            if (!reason.empty()) error += ": " + reason + ConnectHint(link.lastError);
        }
        return false;
    }
    return true;
}

std::uint32_t Session::PeerCount() const {
    std::uint32_t count = 0;
    VCI_GetReference(options.type, options.index, 0, CANWIRE_REF_PEER_COUNT, &count);
    return count;
}

// The count is tested before `stop` and the deadline, so enough peers means true even with a
// timeout of 0, and a `count` of 0 returns at once.
bool Session::WaitForPeers(std::uint32_t count, std::int64_t timeoutMs, const std::atomic<bool>& stop) const {
    const std::int64_t deadline = tools::NowMs() + timeoutMs;
    while (PeerCount() < count) {
        if (stop.load() || tools::NowMs() >= deadline) return false;
        tools::SleepMs(10);
    }
    return true;
}

// `fallbackMicros` is also the key of the cache: callers pass the same poll time for all frames of
// one read, so 256 frames from one connection cost one clock query. A new poll time empties the
// cache, which picks up refined mappings.
std::int64_t Session::FrameHostMicros(const CanFrame& frame, std::int64_t fallbackMicros) const {
    if (frame.timestamp == 0) return fallbackMicros;
    if (fallbackMicros != mappingsPoll) {
        mappingsPoll = fallbackMicros;
        mappings.clear();
    }
    const std::uint32_t serial = FrameConnection(frame);
    auto found = std::find_if(mappings.begin(), mappings.end(),
                              [serial](const KeptMapping& kept) { return kept.serial == serial; });
    if (found == mappings.end()) {
        KeptMapping kept;
        kept.serial = serial;
        // Tells the library which connection's clock is wanted. An answer with serial 0 counts as
        // unknown, like a failed call.
        kept.mapping.serial = serial;
        kept.known = VCI_GetReference(options.type, options.index, 0, CANWIRE_REF_CLOCK, &kept.mapping) == 1 &&
                     kept.mapping.serial != 0;
        // Unknown mappings are kept too, so a failed query is not repeated for every frame of the
        // poll. `found` is reassigned because inserting can invalidate the old iterator.
        found = mappings.insert(mappings.end(), kept);
    }
    if (!found->known) return fallbackMicros;
    return StampHostMicros(found->mapping, frame.timestamp);
}

}  // namespace canwire::cli
