// Clocks of the tools (see tool_clock.h). Threading: any thread.
#include "tools/common/tool_clock.h"

#include <chrono>
#include <thread>

namespace canwire::tools {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Turns clock readings into whole milliseconds or microseconds, dropping any fraction, so two
// results can be subtracted only when they come from the same clock and the same unit.
std::int64_t NowMs() {
    return duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t NowMicros() {
    return duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t WallMicros() {
    // Follows adjustments of the system time, so a later call can return a smaller number.
    return duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SleepMs(std::int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(milliseconds(ms));
}

}  // namespace canwire::tools
