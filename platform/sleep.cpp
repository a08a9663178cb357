// SleepMs on the standard library's sleep, the same on every OS.
// Threading: any thread.
#include "platform/sleep.h"

#include <chrono>
#include <thread>

namespace canwire::internal::platform {

void SleepMs(std::int64_t milliseconds) {
    if (milliseconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace canwire::internal::platform
