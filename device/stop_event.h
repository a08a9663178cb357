// StopEvent: an event built from a mutex and a condition variable; the heartbeat
// thread sleeps on it and ends at once when it is set. Manual-reset: a signal stays
// until Reset and wakes every waiter.
// Threading: any thread; `mutex` guards `signalled` and is never held with another lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace canwire::internal {

class StopEvent {
public:
    StopEvent() = default;  // not signalled
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Set();
    void Reset();
    // True when signalled before the deadline (now + timeout, computed once).
    bool WaitFor(std::chrono::milliseconds timeout);
    bool IsSet();

private:
    std::mutex mutex;  // guards signalled
    std::condition_variable condition;
    bool signalled = false;
};

}  // namespace canwire::internal
