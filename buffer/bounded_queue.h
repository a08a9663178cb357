// BoundedQueue: the FIFO between a service's receive thread (the producer) and
// the host's calling threads (the consumers). A full queue drops its oldest entry
// so that a host that stops reading never stalls the receive thread; capacity 0
// means no limit. The entries live in a ring that doubles when it is full (up to
// the capacity) and is reused from then on, so the producer allocates only while
// the queue reaches a new high-water mark, never per push; it allocates and copies
// with the lock let go, so a growth never holds up a consumer. A ring larger than
// RETAINED_SLOTS (left by a burst) is given back once a take empties it, so a
// drained burst does not keep its peak; the ring is freed after the lock is let
// go. A consumer may wait for a number of entries; the producer wakes it only when
// some consumer waits, so a push with nobody waiting costs one comparison more.
// Threading: any thread; every operation holds `lock` except Size, Dropped,
// SlotsReleased and RingSlots, which read atomics. `lock` is always the innermost
// lock: nothing is called out while it is held and no caller holds two queue locks
// at once. A waiting consumer holds no lock while it sleeps (the condition variable
// releases it).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace canwire::internal {

template <typename T>
class BoundedQueue {
public:
    BoundedQueue() = default;
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;
    ~BoundedQueue() { Clear(); }

    // Entries already held are not trimmed; each later Push removes one and adds one.
    void SetCapacity(std::uint32_t maximum) {
        std::lock_guard<std::mutex> guard(lock);
        capacity = maximum;
    }

    void Push(const T& item) { PushMany(&item, 1); }

    // The same result as Push of items[0], items[1], ... in turn (a full queue drops
    // its oldest entry before each), under one hold of the lock. Wakes the waiting
    // consumers once, after the last, when one of them may now have enough.
    void PushMany(const T* items, std::size_t n) {
        if (n == 0) return;
        bool wake = false;
        std::vector<T> retired;  // declared first: a ring replaced by a growth is freed after the lock
        {
            std::unique_lock<std::mutex> guard(lock);
            for (std::size_t i = 0; i < n; ++i) {
                // Another producer is moving the entries to a larger ring: the old
                // one is read outside the lock meanwhile, so nothing is written to it.
                if (growing) grown.wait(guard, [this] { return !growing; });
                if (capacity != 0 && count >= capacity) {
                    DropFront();
                    dropped.fetch_add(1, std::memory_order_relaxed);
                }
                if (count == slots.size()) Grow(guard, retired);
                std::size_t back = head + count;
                if (back >= slots.size()) back -= slots.size();
                slots[back] = items[i];
                ++count;
            }
            size.store(count, std::memory_order_release);
            wake = waiters != 0 && count >= wakeAt;
        }
        if (wake) arrived.notify_all();
    }

    // Copies and removes the oldest entry in one hold of the lock, so that two
    // consumers never take the same entry and no push comes between copy and removal.
    bool TakeFront(T& out) { return TakeMany(&out, 1) == 1; }

    // TakeFront up to `maximum` times under one hold of the lock; returns how many
    // entries were copied to out[0..]. Same result as repeated TakeFront calls by a
    // single consumer, with one lock round trip instead of one per entry.
    std::size_t TakeMany(T* out, std::size_t maximum) {
        std::vector<T> released;  // declared first: freed after the lock is let go
        std::lock_guard<std::mutex> guard(lock);
        return TakeHeld(out, maximum, released);
    }

    // Waits until at least `wanted` entries are held or `deadline` has passed,
    // whichever comes first, then takes up to `wanted` of them, oldest first, in the
    // same hold of the lock as the last look at the count. Returns how many were
    // copied to out[0..]: `wanted` when they came in time, else what was held at the
    // deadline (possibly 0). Entries that other consumers take or clear meanwhile are
    // simply not there to count. Example: waiting for 2 while another thread pushes
    // one entry and then two more returns after the third push with the first two.
    std::size_t WaitAndTake(T* out, std::size_t wanted, std::chrono::steady_clock::time_point deadline) {
        return WaitAndTake(out, wanted, deadline, [] { return false; });
    }

    // The same, but the wait also ends as soon as `cutShort()` is true (it is asked
    // under the lock, before the wait and at every wake-up): whoever makes it true
    // then calls WakeWaiters, and the waiter takes what is held at once.
    template <typename CutShort>
    std::size_t WaitAndTake(T* out, std::size_t wanted, std::chrono::steady_clock::time_point deadline,
                            CutShort cutShort) {
        std::vector<T> released;  // declared first: freed after the lock is let go
        std::unique_lock<std::mutex> guard(lock);
        if (count < wanted && !cutShort()) {
            ++waiters;
            wakeAt = std::min(wakeAt, wanted);
            arrived.wait_until(guard, deadline, [&] { return count >= wanted || cutShort(); });
            // wakeAt stays at or below every remaining waiter's count: a waiter for
            // more may be woken early and sleeps again, but none sleeps past its count.
            if (--waiters == 0) wakeAt = NOBODY_WAITS;
        }
        return TakeHeld(out, wanted, released);
    }

    // Wakes every waiting consumer to look at its cut-short condition again. Taking
    // the lock first orders this after a waiter's last look, so the wake is not lost.
    void WakeWaiters() {
        { std::lock_guard<std::mutex> guard(lock); }
        arrived.notify_all();
    }

    // Empties the queue; storage up to RETAINED_SLOTS entries is kept for reuse, a
    // larger ring (left by a burst) is given back.
    void Clear() {
        std::vector<T> released;  // declared first: freed after the lock is let go
        std::lock_guard<std::mutex> guard(lock);
        head = 0;
        count = 0;
        ReleaseLargeRing(released);
        size.store(0, std::memory_order_release);
    }

    // A snapshot: the producer may push (and drop) at any moment.
    std::size_t Size() const { return size.load(std::memory_order_acquire); }
    // Entries dropped by a full queue since it was made; Clear does not reset it.
    std::uint64_t Dropped() const { return dropped.load(std::memory_order_relaxed); }
    // Slots of the rings larger than RETAINED_SLOTS given back so far (by an
    // emptying take or Clear): an owner that wants the memory back from the C
    // library looks at how much it moved.
    std::uint64_t SlotsReleased() const { return slotsReleased.load(std::memory_order_relaxed); }
    // Slots of the ring held now (storage, not entries). Any thread.
    std::size_t RingSlots() const { return ringSize.load(std::memory_order_relaxed); }

    // Most slots an empty queue keeps for reuse.
    static constexpr std::size_t RETAINED_SLOTS = 4096;

private:
    static constexpr std::size_t FIRST_SLOTS = 64;
    static constexpr std::size_t NOBODY_WAITS = std::numeric_limits<std::size_t>::max();

    // All four run with `lock` held (Grow lets it go while it copies).
    void DropFront() {
        if (++head == slots.size()) head = 0;
        --count;
    }

    // Called with `guard` held when count == slots.size(): a ring twice as large
    // (capped at a non-zero capacity above the count), the held entries moved to
    // it in order. The allocation and the copy (up to 24 MB) run with the lock let
    // go, so consumers take and wait meanwhile: they only read the old ring and
    // move its front, and `growing` keeps every other writer off it (other
    // producers wait, and an emptying take keeps the ring). Back under the lock,
    // the entries still held are the last `count` of those copied. The old ring
    // goes to `retired`, which the caller frees once it has let go of the lock.
    void Grow(std::unique_lock<std::mutex>& guard, std::vector<T>& retired) {
        std::size_t wanted = std::max(FIRST_SLOTS, slots.size() * 2);
        if (capacity != 0 && capacity > count) wanted = std::min<std::size_t>(wanted, capacity);
        const std::size_t copied = count;
        const std::size_t firstRun = std::min(copied, slots.size() - head);
        const T* const from = slots.data();
        const std::size_t fromHead = head;
        growing = true;
        guard.unlock();
        std::vector<T>().swap(retired);  // a ring an earlier growth of this push replaced
        std::vector<T> larger(wanted);
        std::copy_n(from + fromHead, firstRun, larger.begin());
        std::copy_n(from, copied - firstRun, larger.begin() + static_cast<std::ptrdiff_t>(firstRun));
        guard.lock();
        head = copied - count;  // consumers took (or cleared) the oldest meanwhile
        slots.swap(larger);
        retired.swap(larger);
        ringSize.store(slots.size(), std::memory_order_relaxed);
        growing = false;
        grown.notify_all();
    }

    // An empty queue's ring larger than RETAINED_SLOTS moves to `released`, which
    // the caller frees once it has let go of the lock.
    void ReleaseLargeRing(std::vector<T>& released) {
        if (growing || slots.size() <= RETAINED_SLOTS) return;  // a growth is reading it
        released.swap(slots);
        ringSize.store(0, std::memory_order_relaxed);
        slotsReleased.fetch_add(released.size(), std::memory_order_relaxed);
    }

    std::size_t TakeHeld(T* out, std::size_t maximum, std::vector<T>& released) {
        const std::size_t taken = std::min(maximum, count);
        const std::size_t firstRun = std::min(taken, slots.size() - head);
        std::copy_n(slots.begin() + static_cast<std::ptrdiff_t>(head), firstRun, out);
        std::copy_n(slots.begin(), taken - firstRun, out + firstRun);
        head += taken;
        if (head >= slots.size()) head -= slots.size();
        count -= taken;
        if (count == 0) {
            head = 0;
            if (taken != 0) ReleaseLargeRing(released);
        }
        size.store(count, std::memory_order_release);
        return taken;
    }

    std::vector<T> slots;          // the ring; entries at head, head + 1, ... (wrapping), count of them
    std::size_t head = 0;          // slot of the oldest entry
    std::size_t count = 0;
    std::mutex lock;               // guards the ring, capacity, waiters, wakeAt and growing; innermost lock
    std::condition_variable arrived;
    std::condition_variable grown;  // a growth ended; pairs with `growing`
    bool growing = false;           // a producer copies the ring outside the lock
    std::uint32_t capacity = 0;
    std::size_t waiters = 0;             // consumers inside WaitAndTake
    std::size_t wakeAt = NOBODY_WAITS;   // at most the smallest count a waiter wants
    std::atomic<std::size_t> size{0};    // mirrors count, readable without the lock
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::size_t> ringSize{0};        // mirrors slots.size()
    std::atomic<std::uint64_t> slotsReleased{0};
};

}  // namespace canwire::internal
