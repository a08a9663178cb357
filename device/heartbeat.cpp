// The heartbeat: while connected, AA 03 A8 01 00 goes to the device every interval
// (5 s in the exported library), from a thread of its own. Setting the stop event
// ends the thread within one Send, never after a further interval.
// Threading: heartbeat thread; reads `service` without a lock, which is safe
// because Disconnect joins this thread before it deletes the service (it stops the
// service first, after which a Send fails at once).
#include "device/device.h"
#include "protocol/heartbeat.h"

namespace canwire::internal {

void Device::HeartbeatLoop() {
    const auto heartbeat = BuildHeartbeat();
    for (;;) {
        stopEvent.WaitFor(options.heartbeatInterval);
        if (stopEvent.IsSet()) return;
        // A heartbeat that cannot be sent is simply dropped.
        if (service) service->Send(reinterpret_cast<const char*>(heartbeat.data()), static_cast<int>(heartbeat.size()));
    }
}

}  // namespace canwire::internal
