// The link status in words, for `canwire info` and the drop and return lines of
// `canwire dump`: pure functions over a LinkStatus record, and LinkWatch, which
// remembers the last record seen and says what changed.
// Threading: pure functions, any thread; a LinkWatch belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::cli {

// "connected", "connecting", "waiting to reconnect", "stopped" (server mode:
// "listening"; a server that cannot listen stays "stopped", with the reason).
std::string LinkStateName(std::uint32_t state, bool server);
// The lines `canwire info` prints, e.g. "link: connected, 2 connections made, 1 lost"
// and "link: last failure: nothing acknowledged by 10.0.0.2:4001 in 2500 ms, 14 frames lost".
std::vector<std::string> DescribeLinkStatus(const LinkStatus& status, bool server);

class LinkWatch {
public:
    // The lines to print after `now` was read, in the order things happened: a
    // loss ("link lost: REASON, N frames lost") and a return ("link back:
    // connection 2"), both when a reconnection came between two looks, none when
    // nothing worth a line changed. The first record read only sets the baseline.
    // Example (client mode): after {made 1, lost 0}, the record {made 2, lost 1}
    // gives "link lost: ..." then "link back: connection 2".
    std::vector<std::string> Update(const LinkStatus& now, bool server);

private:
    bool seen = false;
    LinkStatus last{};
};

}  // namespace canwire::cli
