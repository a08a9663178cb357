// BoundedQueue: the FIFO between a service's receive thread (the producer) and
// the host's calling threads (the consumers). A full queue drops its oldest entry
// so that a host that stops reading never stalls the receive thread; capacity 0
// means no limit.
// Threading: any thread; every operation holds `lock` except Size, which reads an
// atomic count. `lock` is always the innermost lock: nothing is called out while
// it is held and no caller holds two queue locks at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace canwire {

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

    void Push(const T& item) {
        std::lock_guard<std::mutex> guard(lock);
        if (capacity != 0 && items.size() >= capacity) {
            items.pop_front();
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
        items.push_back(item);
        size.store(items.size(), std::memory_order_release);
    }

    // Copies and removes the oldest entry in one hold of the lock, so that two
    // consumers never take the same entry and no push comes between copy and removal.
    bool TakeFront(T& out) {
        std::lock_guard<std::mutex> guard(lock);
        if (items.empty()) return false;
        out = items.front();
        items.pop_front();
        size.store(items.size(), std::memory_order_release);
        return true;
    }

    // TakeFront up to `maximum` times under one hold of the lock; returns how many
    // entries were copied to out[0..]. Same result as repeated TakeFront calls by a
    // single consumer, with one lock round trip instead of one per entry.
    std::size_t TakeMany(T* out, std::size_t maximum) {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t taken = 0;
        while (taken < maximum && !items.empty()) {
            out[taken++] = items.front();
            items.pop_front();
        }
        size.store(items.size(), std::memory_order_release);
        return taken;
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        items.clear();
        size.store(0, std::memory_order_release);
    }

    // A snapshot: the producer may push (and drop) at any moment.
    std::size_t Size() const { return size.load(std::memory_order_acquire); }
    // Entries dropped by a full queue since it was made; Clear does not reset it.
    std::uint64_t Dropped() const { return dropped.load(std::memory_order_relaxed); }

private:
    std::deque<T> items;           // oldest at the front
    std::mutex lock;               // guards items and capacity; innermost lock
    std::uint32_t capacity = 0;
    std::atomic<std::size_t> size{0};  // mirrors items.size(), readable without the lock
    std::atomic<std::uint64_t> dropped{0};
};

}  // namespace canwire
