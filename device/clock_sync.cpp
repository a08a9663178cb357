// Reference type 15 and what feeds it: each read's newest device stamp goes into its
// connection's ConnectionClock, and the mapping is then published for host threads,
// kept for up to KEPT_CLOCKS connections (the least recently heard from leaves
// first), so that a host reading frames of an ended connection late can still turn
// their stamps into host time.
// The clock runs on the steady clock, so that a step of the wall clock does not
// disturb the window; a get turns it into wall-clock µs at the moment of the call.
// Threading: NoteStamp and PublishClock on the receive thread (PublishClock takes
// clockMutex alone); ReadClockSync on host threads under clockMutex; ResetClocks in
// Connect, before the service's threads run.
#include <chrono>
#include <cstring>
#include <iterator>

#include "device/device.h"

namespace canwire::internal {

void Device::NoteStamp(std::uint32_t stamp) {
    if (!rxStamped || static_cast<std::int32_t>(stamp - rxNewestStamp) > 0) rxNewestStamp = stamp;
    rxStamped = true;
    rxUnpublished = true;
}

void Device::PublishClock(ConnectionSlot slot, std::int64_t arrivalUs) {
    ConnectionTiming& timing = timings[slot];
    if (!timing.clock) timing.clock = std::make_unique<ConnectionClock>();
    timing.clock->Observe(rxNewestStamp, arrivalUs);
    const ConnectionClock::Mapping mapping = timing.clock->Current();
    std::lock_guard<std::mutex> guard(clockMutex);
    const auto [kept, added] = publishedClocks.try_emplace(timing.serial);
    kept->second.mapping = mapping;
    if (!added) {
        publishOrder.splice(publishOrder.end(), publishOrder, kept->second.place);
        return;
    }
    kept->second.place = publishOrder.insert(publishOrder.end(), timing.serial);
    if (publishedClocks.size() <= KEPT_CLOCKS) return;
    // A new connection beyond the limit (once per connection): the one heard from
    // least recently, at the front, makes room; never this one, at the back.
    publishedClocks.erase(publishOrder.front());
    publishOrder.pop_front();
}

void Device::ResetClocks() {
    nextSerial = 1;
    rxSerial = 1;
    std::lock_guard<std::mutex> guard(clockMutex);
    publishedClocks.clear();
    publishOrder.clear();
}

bool Device::ReadClockSync(void* clockSync) {
    std::uint32_t wanted = 0;
    std::memcpy(&wanted, static_cast<const std::uint8_t*>(clockSync) + offsetof(ClockSync, serial), sizeof wanted);
    std::uint32_t serial = 0;
    ConnectionClock::Mapping mapping;
    {
        std::lock_guard<std::mutex> guard(clockMutex);
        // 0: the newest connection that has a mapping (serials only grow in a start).
        const auto found = wanted == 0 ? (publishedClocks.empty() ? publishedClocks.end()
                                                                  : std::prev(publishedClocks.end()))
                                       : publishedClocks.find(wanted);
        if (found == publishedClocks.end() && wanted != 0) return false;
        if (found != publishedClocks.end()) {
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

}  // namespace canwire::internal
