// System clock on Windows in 100 ns ticks since 1601, the FILETIME unit itself.
// The precise variant (Windows 8 and later) is used because transmit time stamps
// count 100 us units, finer than the plain call's timer-tick granularity.
// Threading: any thread.
#include "platform/clock.h"

#include <windows.h>

namespace canwire::platform {

std::int64_t SystemTime100ns() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER ticks;
    ticks.LowPart = ft.dwLowDateTime;
    ticks.HighPart = ft.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart);
}

}  // namespace canwire::platform
