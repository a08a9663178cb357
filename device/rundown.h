// Rundown: protection for an object that calls from many threads use while one of
// them may end or replace it. Every use enters first (one atomic increment, refused
// once a rundown has begun) and leaves when done; the one that ends the object
// begins the rundown (later entries are refused), wakes whatever waits inside, waits
// until every use that got in has left, and only then frees or replaces what they
// used. Reopen lets uses in again after that. Example: a transmit enters the
// device's transport, a reset begins the rundown, stops the transport (which cuts
// the transmit's blocked write short), waits for the transmit to leave, then
// deletes the transport; a transmit that comes meanwhile is refused and sends nothing.
// Threading: any thread. The fast path is one atomic increment and decrement; `mutex`
// (a leaf) is taken only by a waiting rundown and by the last use to leave it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace canwire::internal {

class Rundown {
public:
    // Open (uses get in) unless made closed: a transport that is not yet running.
    explicit Rundown(bool open = true) : state(open ? 0u : CLOSED) {}
    Rundown(const Rundown&) = delete;
    Rundown& operator=(const Rundown&) = delete;

    // True when the use got in; it then calls Leave exactly once. False once a
    // rundown has begun (and until Reopen).
    bool Enter() {
        if ((state.fetch_add(1, std::memory_order_acq_rel) & CLOSED) == 0) return true;
        Leave();
        return false;
    }

    void Leave() {
        // The last use out of an object being run down wakes the rundown. The lock
        // orders the wake-up after the waiter's look at the count, so it is not lost.
        if (state.fetch_sub(1, std::memory_order_acq_rel) == (CLOSED | 1u)) {
            std::lock_guard<std::mutex> guard(mutex);
            drained.notify_all();
        }
    }

    // Refuses every later Enter; false when a rundown had begun already.
    bool Begin() { return (state.fetch_or(CLOSED, std::memory_order_acq_rel) & CLOSED) == 0; }

    bool Closed() const { return (state.load(std::memory_order_acquire) & CLOSED) != 0; }

    // After Begin: returns once every use that got in has left. What they used may
    // then be freed or replaced.
    void Wait() {
        std::unique_lock<std::mutex> guard(mutex);
        drained.wait(guard, [this] { return (state.load(std::memory_order_acquire) & ~CLOSED) == 0; });
    }

    // After Wait: uses get in again, and see what was changed before this call.
    void Reopen() { state.fetch_and(~CLOSED, std::memory_order_acq_rel); }

private:
    static constexpr std::uint32_t CLOSED = 0x80000000u;
    std::atomic<std::uint32_t> state;  // CLOSED, and the uses inside (with refused ones on their way out)
    std::mutex mutex;                  // pairs with drained; a leaf
    std::condition_variable drained;
};

// One use, entered at construction when the object is open, left at destruction.
class RundownEntry {
public:
    explicit RundownEntry(Rundown& rundown_) : rundown(rundown_.Enter() ? &rundown_ : nullptr) {}
    ~RundownEntry() {
        if (rundown != nullptr) rundown->Leave();
    }
    RundownEntry(const RundownEntry&) = delete;
    RundownEntry& operator=(const RundownEntry&) = delete;
    explicit operator bool() const { return rundown != nullptr; }

private:
    Rundown* const rundown;
};

}  // namespace canwire::internal
