// System clock on Windows: GetSystemTimeAsFileTime, already in 100 ns ticks.
// Threading: any thread.
#include "platform/clock.h"

#include <windows.h>

namespace canwire::platform {

std::int64_t SystemTime100ns() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER ticks;
    ticks.LowPart = ft.dwLowDateTime;
    ticks.HighPart = ft.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart);
}

}  // namespace canwire::platform
