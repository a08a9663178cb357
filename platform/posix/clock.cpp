// Monotonic clock on POSIX: CLOCK_MONOTONIC in 100 ns ticks.
// Threading: any thread.
#include "platform/clock.h"

#include <time.h>

namespace canwire::internal::platform {

std::int64_t SteadyTime100ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

}  // namespace canwire::internal::platform
