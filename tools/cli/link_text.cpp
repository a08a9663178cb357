// The link status in words. Threading: see tools/cli/link_text.h.
#include "tools/cli/link_text.h"

#include <cstdio>

namespace canwire::cli {

// The same state reads differently by mode, so callers must pass the mode the device was opened
// in. A value outside the four cases is shown as its number, e.g. "state 9".
std::string LinkStateName(std::uint32_t state, bool server) {
    switch (state) {
        case CANWIRE_LINK_STOPPED: return "stopped";
        case CANWIRE_LINK_CONNECTING: return "connecting";
        case CANWIRE_LINK_CONNECTED: return server ? "listening" : "connected";
        case CANWIRE_LINK_WAITING: return server ? "cannot listen" : "waiting to reconnect";
        default: return "state " + std::to_string(state);
    }
}

std::vector<std::string> DescribeLinkStatus(const LinkStatus& status, bool server) {
    std::vector<std::string> lines;
    char text[200];
    std::snprintf(text, sizeof text, "link: %s, %u connection%s made, %u lost", LinkStateName(status.state, server).c_str(),
                  status.connectionsMade, status.connectionsMade == 1 ? "" : "s", status.connectionsLost);
    lines.emplace_back(text);
    if (server) {
        std::snprintf(text, sizeof text, "link: %u device%s connected", status.devicesConnected,
                      status.devicesConnected == 1 ? "" : "s");
        lines.emplace_back(text);
    }
    if (status.lastError != CANWIRE_LINK_OK) {
        // The precision limits the reason to 64 characters, which leaves room in `text` for the
        // frame count after it.
        std::snprintf(text, sizeof text, "link: last failure: %.64s, %u frames lost", status.reason, status.framesLost);
        lines.emplace_back(text);
    }
    return lines;
}

// Compares counters, not states, so a drop and return that both fall between two reads is still
// noticed. A loss wins: going from 1 made, 0 lost to 2 made, 1 lost gives only "link lost", and
// since `last` then moves on, the return is not reported later.
std::string LinkWatch::Update(const LinkStatus& now, bool server) {
    std::string line;
    if (seen) {
        char text[200];
        if (now.connectionsLost > last.connectionsLost) {
            // `framesLost` is a running total, so the difference is printed: 14 before and 20 now
            // gives "6 frames lost".
            std::snprintf(text, sizeof text, "link lost: %.64s, %u frames lost", now.reason,
                          now.framesLost - last.framesLost);
            // The first connection is not a return: 0 to 1 prints nothing, 1 to 2 prints "link
            // back: connection 2". In server mode the number of connected devices must have grown
            // as well.
            line = text;
        } else if (now.connectionsMade > last.connectionsMade && (!server || now.devicesConnected > last.devicesConnected) &&
                   last.connectionsMade > 0) {
            if (server) {
                std::snprintf(text, sizeof text, "link back: %u device%s connected", now.devicesConnected,
                              now.devicesConnected == 1 ? "" : "s");
            } else {
                std::snprintf(text, sizeof text, "link back: connection %u", now.connectionsMade);
            }
            line = text;
        }
    }
    seen = true;
    last = now;
    return line;
}

}  // namespace canwire::cli
