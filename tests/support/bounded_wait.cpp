// Bounded waits for tests. Threading: see bounded_wait.h.
#include "tests/support/bounded_wait.h"

#include <thread>

namespace canwire::internal::testsupport {

// Asks `done` before looking at the clock, so even a zero time-out polls once. A slow `done` is
// never interrupted and can carry the wait past the deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace canwire::internal::testsupport
