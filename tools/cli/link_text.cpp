// The link status in words. Threading: see tools/cli/link_text.h.
#include "tools/cli/link_text.h"

#include <algorithm>
#include <cstdio>

namespace canwire::cli {

std::string LinkStateName(std::uint32_t state, bool server) {
    switch (state) {
        case CANWIRE_LINK_STOPPED: return "stopped";
        case CANWIRE_LINK_CONNECTING: return "connecting";
        case CANWIRE_LINK_CONNECTED: return server ? "listening" : "connected";
        case CANWIRE_LINK_WAITING: return "waiting to reconnect";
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

namespace {

std::string LossLine(const LinkStatus& now, std::uint32_t framesLost, bool withReason) {
    if (!withReason) return "link lost";
    char text[200];
    std::snprintf(text, sizeof text, "link lost: %.64s, %u frames lost", now.reason, framesLost);
    return text;
}

std::string BackLine(const LinkStatus& now, std::uint32_t connection, bool server) {
    char text[200];
    if (server) {
        std::snprintf(text, sizeof text, "link back: %u device%s connected", now.devicesConnected,
                      now.devicesConnected == 1 ? "" : "s");
    } else {
        std::snprintf(text, sizeof text, "link back: connection %u", connection);
    }
    return text;
}

}  // namespace

std::vector<std::string> LinkWatch::Update(const LinkStatus& now, bool server) {
    std::vector<std::string> lines;
    if (seen) {
        const std::uint32_t framesLost = now.framesLost - last.framesLost;
        if (server) {
            // Many devices come and go independently: one line for the losses, one
            // for the returns, when a device is connected again.
            if (now.connectionsLost > last.connectionsLost) lines.push_back(LossLine(now, framesLost, true));
            if (now.connectionsMade > last.connectionsMade && last.connectionsMade > 0 && now.devicesConnected > 0)
                lines.push_back(BackLine(now, now.connectionsMade, true));
        } else {
            // One connection at a time: connection n is made, then lost, so the
            // events since the last look interleave as made n (2n - 1) and lost n
            // (2n). The last loss carries the reason and the frames lost.
            const std::uint32_t firstMade = std::max(last.connectionsMade + 1, 2u);  // the first is no return
            std::uint32_t made = firstMade;
            std::uint32_t lost = last.connectionsLost + 1;
            while (made <= now.connectionsMade || lost <= now.connectionsLost) {
                const bool madeNext = made <= now.connectionsMade && (lost > now.connectionsLost || made <= lost);
                if (madeNext) {
                    lines.push_back(BackLine(now, made++, false));
                } else {
                    lines.push_back(LossLine(now, framesLost, lost == now.connectionsLost));
                    ++lost;
                }
            }
        }
    }
    seen = true;
    last = now;
    return lines;
}

}  // namespace canwire::cli
