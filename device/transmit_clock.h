// The time base of transmitted CAN packets: 100 µs units since the process's first
// transmit, so that the first frame a process sends carries exactly 0.
// Threading: any thread; the epoch is taken once even when first calls race.
#pragma once

#include <cstdint>

namespace canwire::internal {

// Whole 100 µs units elapsed since the first call in this process, low 32 bits
// (wraps after ~4.97 days). A caller that read the clock just before the winner of
// the first-call race gets 0, never a wrapped negative difference. The clock is the
// monotonic one: setting the wall clock changes no stamp.
std::uint32_t TransmitTimestamp();

}  // namespace canwire::internal
