// HeartbeatTimer: the one thread that runs every heartbeat of the process (client
// and server mode devices alike), each at its own interval, from one list of due
// times. A beat must not wait long: it is run without the timer's lock, but the
// next due beat of another device waits for it (the devices' beats write without
// waiting, see device/heartbeat.cpp). The timer exists while it has beats: Shared()
// starts it with the first user and the last user's release joins its thread.
// Threading: Add and Remove from any thread but the timer's (Remove never from a
// beat); beats on the timer thread. `mutex` guards the list and `running`; it is
// never held while a beat runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "net/shared_instance.h"

namespace canwire::internal {

class HeartbeatTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint32_t;

    // The process's timer, started by its first user; nullptr when no thread can be made.
    static std::shared_ptr<HeartbeatTimer> Shared();

    HeartbeatTimer(const HeartbeatTimer&) = delete;
    HeartbeatTimer& operator=(const HeartbeatTimer&) = delete;
    ~HeartbeatTimer();  // joins the thread; every beat was removed

    // Runs `beat` every `interval` (at least 1 ms), the first one interval from now,
    // until Remove.
    Id Add(std::chrono::milliseconds interval, std::function<void()> beat);
    // When this returns the beat does not run and will not run again.
    void Remove(Id id);

private:
    struct Beat {
        std::function<void()> run;  // empty: a free entry
        Clock::duration interval{};
        Clock::time_point due;
    };
    static constexpr Id NONE = 0xFFFFFFFFu;

    friend class SharedInstance<HeartbeatTimer>;
    HeartbeatTimer() = default;
    // Starts the thread (throws as std::thread does when the OS gives none).
    bool Begin();
    void Run();

    std::mutex mutex;
    std::condition_variable changed;  // a beat added or removed, a beat ended, the end
    std::vector<Beat> beats;          // by id
    std::vector<Id> freeIds;
    std::set<std::pair<Clock::time_point, Id>> dueTimes;
    Id running = NONE;
    bool stopping = false;
    std::thread thread;
};

}  // namespace canwire::internal
