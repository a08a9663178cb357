// The heartbeat: while connected, AA 03 A8 01 00 goes to the device every interval
// (5 s in the exported library), from the process's one heartbeat timer thread.
// Each beat is handed over without waiting (SendOrDefer): a connection busy with a
// transmit sends it right after that write, one without room with its next write
// or beat, so no device's beat ever holds up another's, and a device still gets
// its beats while the host transmits.
// Threading: the timer thread; reads `service` without a lock, which is safe
// because Disconnect removes the beat (which waits out a beat that runs) before it
// deletes the service (it stops the service first, after which a send fails at once).
#include "device/device.h"
#include "protocol/heartbeat.h"

namespace canwire::internal {

void Device::Heartbeat() {
    static const auto heartbeat = BuildHeartbeat();
    if (service) service->SendOrDefer(reinterpret_cast<const char*>(heartbeat.data()), static_cast<int>(heartbeat.size()));
}

}  // namespace canwire::internal
