// The byte forms of the references that are not settings (see reference_codec.h).
// Threading: pure; any thread.
#include "device/reference_codec.h"

#include <algorithm>
#include <cstring>

#include "canwire/canwire.h"
#include "device/model_table.h"

namespace canwire::internal {

namespace {
// A plain cast would keep only the low 32 bits: a count of 0x100000005 would read as 5, while here
// it reads as 0xFFFFFFFF.
std::uint32_t Held32(std::uint64_t count) {
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
}
}  // namespace

void StoreU32(void* data, std::uint32_t value) { std::memcpy(data, &value, sizeof value); }

bool ReadTimeoutMs(const void* data, std::int32_t& ms) {
    std::uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    // Checked while still unsigned, so a host's -1 arrives as 0xFFFFFFFF and is refused; ms is
    // left untouched on refusal.
    if (value == 0 || value > MAX_TIMEOUT_MS) return false;
    ms = static_cast<std::int32_t>(value);
    return true;
}

void StoreDropCounts(const std::uint64_t* dropped, std::uint32_t channels, void* data) {
    std::uint32_t counts[MAX_CHANNELS] = {};
    // The first bound keeps the reads inside dropped, the second keeps the writes inside counts;
    // entries not reached stay 0 and are still copied out.
    for (std::uint32_t n = 0; n < channels && n < MAX_CHANNELS; ++n) counts[n] = Held32(dropped[n]);
    std::memcpy(data, counts, sizeof counts);
}

void StoreLinkStatus(const LinkSnapshot& snapshot, void* data) {
    LinkStatus status;
    // Clears any padding as well as the fields, and supplies the NUL that ends the reason, since
    // the copy below writes none.
    std::memset(&status, 0, sizeof status);
    status.state = static_cast<std::uint32_t>(snapshot.state);
    status.connectionsMade = snapshot.connectionsMade;
    status.connectionsLost = snapshot.connectionsLost;
    status.framesLost = Held32(snapshot.framesLost);
    status.devicesConnected = snapshot.devicesConnected;
    status.lastError = static_cast<std::uint32_t>(snapshot.lastError);
    status.lastChangeUs = snapshot.lastChangeUs;
    const std::size_t length = std::min(snapshot.reason.size(), sizeof status.reason - 1);
    std::memcpy(status.reason, snapshot.reason.data(), length);
    std::memcpy(data, &status, sizeof status);
}

}  // namespace canwire::internal
