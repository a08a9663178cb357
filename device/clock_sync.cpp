// What feeds reference type 15: each read's newest device stamp goes into its
// connection's ConnectionClock, and the mapping is then published in the clock
// registry for host threads, which keeps it after the connection ends (up to
// ClockRegistry::KEPT connections, the least recently heard from leaving first).
// Threading: the reading thread of the receive path; the registry's lock is taken
// alone.
#include "device/receive_path.h"

namespace canwire::internal {

void ReceivePath::PublishClock(const ReadState& read) {
    ConnectionClock& clock = streams.Clock(read.slot);
    clock.Observe(read.newestStamp, read.arrivalUs);
    to.clocks.Publish(read.serial, clock.Current());
}

}  // namespace canwire::internal
