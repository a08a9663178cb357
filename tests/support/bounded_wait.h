// Bounded waits for tests: poll a condition until it holds or a time-out passes, so
// that a test never waits on anything without a limit.
// Threading: the calling thread; `done` runs on it.
#pragma once

#include <chrono>
#include <functional>

namespace canwire::internal::testsupport {

// Polls `done` every 5 ms until it holds or `timeout` passes; true when it held.
// `done` is asked once more after the last sleep, so a condition that comes true
// just before the deadline still counts.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace canwire::internal::testsupport
