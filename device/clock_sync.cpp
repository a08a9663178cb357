// Reference type 15 and what feeds it: each read's newest device stamp goes into its
// connection's ConnectionClock, and the mapping is then published for host threads,
// kept for the KEPT_CLOCKS latest connections so that a host reading frames of an
// ended connection late can still turn their stamps into host time.
// The clock runs on the steady clock, so that a step of the wall clock does not
// disturb the window; a get turns it into wall-clock µs at the moment of the call.
// Threading: NoteStamp and PublishClock on the receive thread (PublishClock takes
// clockMutex alone); ReadClockSync on host threads under clockMutex; ResetClocks in
// Connect, before the service's threads run.
#include <chrono>
#include <cstring>

#include "device/device.h"

namespace canwire {

void Device::NoteStamp(std::uint32_t stamp) {
    if (!rxStamped || static_cast<std::int32_t>(stamp - rxNewestStamp) > 0) rxNewestStamp = stamp;
    rxStamped = true;
}

void Device::PublishClock(ConnectionSlot slot, std::int64_t arrivalUs) {
    ConnectionTiming& timing = timings[slot];
    timing.clock.Observe(rxNewestStamp, arrivalUs);
    const ConnectionClock::Mapping mapping = timing.clock.Current();
    std::lock_guard<std::mutex> guard(clockMutex);
    for (PublishedClock& kept : publishedClocks) {
        if (kept.serial == timing.serial) {
            kept.mapping = mapping;
            return;
        }
    }
    if (publishedClocks.size() == KEPT_CLOCKS) publishedClocks.erase(publishedClocks.begin());
    publishedClocks.push_back(PublishedClock{timing.serial, mapping});
}

void Device::ResetClocks() {
    nextSerial = 1;
    rxSerial = 1;
    std::lock_guard<std::mutex> guard(clockMutex);
    publishedClocks.clear();
}

bool Device::ReadClockSync(void* clockSync) {
    std::uint32_t wanted = 0;
    std::memcpy(&wanted, static_cast<const std::uint8_t*>(clockSync) + offsetof(ClockSync, serial), sizeof wanted);
    PublishedClock found;
    {
        std::lock_guard<std::mutex> guard(clockMutex);
        bool have = false;
        for (const PublishedClock& kept : publishedClocks) {
            // Serials only grow within a start, so the newest kept is the last one.
            if (wanted == 0 || kept.serial == wanted) {
                found = kept;
                have = true;
            }
        }
        if (!have && wanted != 0) return false;
    }
    ClockSync record;
    std::memset(&record, 0, sizeof record);
    if (found.serial != 0) {
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        const std::int64_t steadyNow =
            duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::int64_t wallNow =
            duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        record.deviceStamp = found.mapping.deviceStamp;
        record.serial = found.serial;
        record.hostTimeUs = static_cast<std::uint64_t>(found.mapping.hostUs + (wallNow - steadyNow));
        record.driftPpb = found.mapping.driftPpb;
    }
    std::memcpy(clockSync, &record, sizeof record);
    return true;
}

}  // namespace canwire
