// A monotonic clock in 100 ns ticks, as transmit time stamps need it: it never steps
// back or jumps when the wall clock is set, and only differences between two
// readings carry meaning (the origin is the OS's own, e.g. its boot).
// Threading: any thread.
#pragma once
#include <cstdint>

namespace canwire::internal::platform {

std::int64_t SteadyTime100ns();

}  // namespace canwire::internal::platform
