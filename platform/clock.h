// The system (wall-clock) time in 100 ns ticks, as transmit time stamps need it.
// Only differences between two readings carry meaning.
// Threading: any thread.
#pragma once
#include <cstdint>

namespace canwire::platform {

std::int64_t SystemTime100ns();

}  // namespace canwire::platform
