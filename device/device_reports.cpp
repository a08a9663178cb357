// Device-report references: the queued reports a device sent, moved out to the
// host (type 9, DrainReports) and counted (type 10, in references.cpp's dispatch).
// Threading: host threads; the receive thread fills the queue, each under the
// queue's own lock.
#include "device/device.h"

namespace canwire::internal {

std::uint32_t Device::DrainReports(DeviceReport* reports, std::uint32_t count) {
    const std::size_t held = reportQueue.Size();
    if (held == 0) return 0;
    const std::size_t wanted = count < held ? count : held;
    if (wanted == 0) return 0;
    // Nothing but the host takes reports out, so all `wanted` are there; each one is
    // copied and removed in one hold of the queue's lock.
    return static_cast<std::uint32_t>(reportQueue.TakeMany(reports, wanted));
}

}  // namespace canwire::internal
