// HeartbeatTimer: one thread, one ordered list of due times for every heartbeat.
// Threading: see device/heartbeat_timer.h.
#include "device/heartbeat_timer.h"

#include <algorithm>

namespace canwire::internal {

namespace {

SharedInstance<HeartbeatTimer> shared;

}  // namespace

std::shared_ptr<HeartbeatTimer> HeartbeatTimer::Shared() { return shared.Get(); }

bool HeartbeatTimer::Begin() {
    thread = std::thread(&HeartbeatTimer::Run, this);
    return true;
}

HeartbeatTimer::~HeartbeatTimer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

HeartbeatTimer::Id HeartbeatTimer::Add(std::chrono::milliseconds interval, std::function<void()> beat) {
    Id id = NONE;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (freeIds.empty()) {
            id = static_cast<Id>(beats.size());
            beats.emplace_back();
        } else {
            id = freeIds.back();
            freeIds.pop_back();
        }
        Beat& entry = beats[id];
        entry.run = std::move(beat);
        entry.interval = std::max(interval, std::chrono::milliseconds(1));
        entry.due = Clock::now() + entry.interval;
        dueTimes.insert({entry.due, id});
    }
    changed.notify_all();
    return id;
}

void HeartbeatTimer::Remove(Id id) {
    std::function<void()> dropped;  // destroyed outside the lock
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (id >= beats.size() || !beats[id].run) return;
        changed.wait(lock, [&] { return running != id; });
        dueTimes.erase({beats[id].due, id});
        dropped.swap(beats[id].run);
        freeIds.push_back(id);
    }
    changed.notify_all();
}

void HeartbeatTimer::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (dueTimes.empty()) {
            changed.wait(lock);
            continue;
        }
        const auto next = dueTimes.begin()->first;
        if (Clock::now() < next) {
            changed.wait_until(lock, next);
            continue;
        }
        const Id id = dueTimes.begin()->second;
        dueTimes.erase(dueTimes.begin());
        running = id;
        // A copy: `beats` may grow (and move) while the beat runs without the lock.
        const std::function<void()> run = beats[id].run;
        lock.unlock();
        run();
        lock.lock();
        running = NONE;
        // An interval after this beat ended, as a thread of its own that sleeps
        // between beats would; Remove waits for a running beat, so the entry is there.
        beats[id].due = Clock::now() + beats[id].interval;
        dueTimes.insert({beats[id].due, id});
        changed.notify_all();
    }
}

}  // namespace canwire::internal
