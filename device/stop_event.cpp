// StopEvent implementation. Threading: see stop_event.h.
#include "device/stop_event.h"

namespace canwire {

StopEvent::StopEvent(bool manualReset_, bool initiallySignalled)
    : signalled(initiallySignalled), manualReset(manualReset_) {}

void StopEvent::Set() {
    std::lock_guard<std::mutex> guard(mutex);
    if (signalled) return;
    signalled = true;
    if (manualReset) {
        condition.notify_all();
    } else {
        condition.notify_one();
    }
}

void StopEvent::Reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!signalled) {
        if (condition.wait_until(guard, deadline) == std::cv_status::timeout && !signalled) return false;
    }
    if (!manualReset) signalled = false;
    return true;
}

bool StopEvent::IsSet() {
    std::lock_guard<std::mutex> guard(mutex);
    return signalled;
}

}  // namespace canwire
