// StopEvent implementation. Threading: see stop_event.h.
#include "device/stop_event.h"

namespace canwire::internal {

void StopEvent::Set() {
    std::lock_guard<std::mutex> guard(mutex);
    // Waiters were already notified by the Set that raised the flag.
    if (signalled) return;
    signalled = true;
    condition.notify_all();
}

void StopEvent::Reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!signalled) {
        // wait_until returns with the mutex held again, so a Set that lands just as the time runs
        // out still counts; a spurious wake-up loops back to the same deadline.
        if (condition.wait_until(guard, deadline) == std::cv_status::timeout && !signalled) return false;
    }
    return true;
}

bool StopEvent::IsSet() {
    std::lock_guard<std::mutex> guard(mutex);
    return signalled;
}

}  // namespace canwire::internal
