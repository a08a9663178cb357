// ClockRegistry: the published clock mappings (see clock_registry.h). The clock
// runs on the steady clock, so that a step of the wall clock does not disturb the
// window; a get turns it into wall-clock µs at the moment of the call.
// Threading: any thread, under `mutex`, which calls nothing out.
#include "device/clock_registry.h"

#include <chrono>
#include <cstring>
#include <iterator>

#include "canwire/canwire.h"

namespace canwire::internal {

void ClockRegistry::Publish(std::uint32_t serial, const ConnectionClock::Mapping& mapping) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto [entry, added] = published.try_emplace(serial);
    entry->second.mapping = mapping;
    if (!added) {
        order.splice(order.end(), order, entry->second.place);
        return;
    }
    entry->second.place = order.insert(order.end(), serial);
    if (published.size() <= kept) return;
    // A new connection beyond the limit (once per connection): the one heard from
    // least recently, at the front, makes room; never this one, at the back.
    published.erase(order.front());
    order.pop_front();
}

bool ClockRegistry::Read(void* clockSync) const {
    std::uint32_t wanted = 0;
    std::memcpy(&wanted, static_cast<const std::uint8_t*>(clockSync) + offsetof(ClockSync, serial), sizeof wanted);
    std::uint32_t serial = 0;
    ConnectionClock::Mapping mapping;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // 0: the newest connection that has a mapping (serials only grow in a start).
        const auto found = wanted == 0 ? (published.empty() ? published.end() : std::prev(published.end()))
                                       : published.find(wanted);
        if (found == published.end() && wanted != 0) return false;
        if (found != published.end()) {
            serial = found->first;
            mapping = found->second.mapping;
        }
    }
    ClockSync record;
    std::memset(&record, 0, sizeof record);
    if (serial != 0) {
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        const std::int64_t steadyNow =
            duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::int64_t wallNow =
            duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        record.deviceStamp = mapping.deviceStamp;
        record.serial = serial;
        record.hostTimeUs = static_cast<std::uint64_t>(mapping.hostUs + (wallNow - steadyNow));
        record.driftPpb = mapping.driftPpb;
    }
    std::memcpy(clockSync, &record, sizeof record);
    return true;
}

void ClockRegistry::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    published.clear();
    order.clear();
}

std::size_t ClockRegistry::Size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return published.size();
}

}  // namespace canwire::internal
