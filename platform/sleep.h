// SleepMs: suspends the calling thread; a count of 0 or less returns at once.
// Threading: any thread.
#pragma once
#include <cstdint>

namespace canwire::internal::platform {

void SleepMs(std::int64_t milliseconds);

}  // namespace canwire::internal::platform
