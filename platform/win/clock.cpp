// Monotonic clock on Windows: the performance counter in 100 ns ticks. Its
// frequency is fixed at boot (typically 10 MHz) and finer than the 100 us units
// transmit time stamps count.
// Threading: any thread.
#include "platform/clock.h"

#include <windows.h>

namespace canwire::internal::platform {

std::int64_t SteadyTime100ns() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::int64_t ticks = static_cast<std::int64_t>(now.QuadPart);
    // Whole seconds and the rest apart, so that ticks * 10^7 cannot overflow after
    // a day of uptime: at 10 MHz, 3 s and 5 ticks give 30000005.
    return ticks / frequency * 10000000 + ticks % frequency * 10000000 / frequency;
}

}  // namespace canwire::internal::platform
