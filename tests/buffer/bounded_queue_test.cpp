// BoundedQueue: drop-oldest at capacity, no limit at 0, TakeFront against a
// concurrent producer, and growth of the ring with the lock let go (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "buffer/bounded_queue.h"

namespace canwire::internal {
namespace {

TEST(BoundedQueue, FullQueueDropsOldest) {
    BoundedQueue<char> q;
    q.SetCapacity(3);
    for (char c : {'A', 'B', 'C', 'D'}) q.Push(c);
    EXPECT_EQ(q.Size(), 3u);
    std::string order;
    char c = 0;
    while (q.TakeFront(c)) order += c;
    EXPECT_EQ(order, "BCD");
    EXPECT_FALSE(q.TakeFront(c));
    EXPECT_EQ(q.Dropped(), 1u);
    q.Clear();  // the count covers the queue's whole life
    EXPECT_EQ(q.Dropped(), 1u);
}

TEST(BoundedQueue, CapacityZeroNeverDrops) {
    BoundedQueue<int> q;
    for (int i = 0; i < 10000; ++i) q.Push(i);
    EXPECT_EQ(q.Size(), 10000u);
    EXPECT_EQ(q.Dropped(), 0u);
    int first = -1;
    ASSERT_TRUE(q.TakeFront(first));
    EXPECT_EQ(first, 0);
}

TEST(BoundedQueue, LoweredCapacityTrimsNothingButHoldsTheCount) {
    BoundedQueue<int> q;
    for (int i = 0; i < 5; ++i) q.Push(i);
    q.SetCapacity(2);
    EXPECT_EQ(q.Size(), 5u);
    q.Push(5);
    EXPECT_EQ(q.Size(), 5u);  // one removed, one added
    EXPECT_EQ(q.Dropped(), 1u);
    int front = -1;
    ASSERT_TRUE(q.TakeFront(front));
    EXPECT_EQ(front, 1);
}

TEST(BoundedQueue, ClearEmptiesAndTakeManyKeepsOrder) {
    BoundedQueue<int> q;
    q.Clear();
    EXPECT_EQ(q.Size(), 0u);
    for (int i = 0; i < 4; ++i) q.Push(i);
    int out[8] = {};
    EXPECT_EQ(q.TakeMany(out, 3), 3u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(q.TakeMany(out, 8), 1u);
    EXPECT_EQ(out[0], 3);
    q.Push(9);
    q.Clear();
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_FALSE(q.TakeFront(out[0]));
}

TEST(BoundedQueue, PushManyEqualsPushOneByOne) {
    struct Case {
        std::uint32_t capacity;
        std::size_t held;    // pushed one by one first
        std::size_t pushed;  // then in one PushMany
    };
    const Case cases[] = {{0, 0, 5}, {3, 0, 5}, {3, 2, 1}, {3, 3, 7}, {100, 90, 40}, {0, 60, 300}};
    for (const Case& c : cases) {
        BoundedQueue<int> many, single;
        many.SetCapacity(c.capacity);
        single.SetCapacity(c.capacity);
        std::vector<int> items(c.held + c.pushed);
        for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
        for (std::size_t i = 0; i < c.held; ++i) many.Push(items[i]);
        many.PushMany(items.data() + c.held, c.pushed);
        for (int item : items) single.Push(item);
        EXPECT_EQ(many.Size(), single.Size()) << c.capacity << "/" << c.held << "/" << c.pushed;
        EXPECT_EQ(many.Dropped(), single.Dropped()) << c.capacity << "/" << c.held << "/" << c.pushed;
        std::vector<int> a(items.size()), b(items.size());
        a.resize(many.TakeMany(a.data(), a.size()));
        b.resize(single.TakeMany(b.data(), b.size()));
        EXPECT_EQ(a, b) << c.capacity << "/" << c.held << "/" << c.pushed;
    }
}

// The ring wraps, grows while wrapped and is reused after a Clear: the order stays.
TEST(BoundedQueue, RingKeepsOrderThroughWrapGrowthAndClear) {
    BoundedQueue<int> q;
    int next = 0, expected = 0;
    std::vector<int> out(10000);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 3 + round * 7; ++i) q.Push(next++);
        const std::size_t taken = q.TakeMany(out.data(), static_cast<std::size_t>(2 + round * 5));
        for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(out[i], expected++) << "round " << round;
    }
    const std::size_t rest = q.TakeMany(out.data(), out.size());
    for (std::size_t i = 0; i < rest; ++i) ASSERT_EQ(out[i], expected++);
    EXPECT_EQ(expected, next);
    for (int i = 0; i < 10000; ++i) q.Push(i);
    q.Clear();
    q.Push(42);
    ASSERT_EQ(q.TakeMany(out.data(), out.size()), 1u);
    EXPECT_EQ(out[0], 42);
}

TEST(BoundedQueue, AnEmptiedBurstRingIsGivenBackASmallOneKept) {
    constexpr std::size_t retained = BoundedQueue<int>::RETAINED_SLOTS;
    // (entries pushed, how they are taken: 0 TakeMany, 1 WaitAndTake, 2 TakeFront
    // one by one, 3 Clear; whether the emptied ring is given back).
    struct Case {
        std::size_t pushed;
        int take;
        bool givenBack;
    };
    const Case cases[] = {
        {retained, 0, false},     {retained + 1, 0, true}, {100000, 0, true},
        {100000, 1, true},        {retained + 1, 2, true}, {100000, 3, true},
        {retained, 3, false},
    };
    std::vector<int> out(100000);
    for (const Case& c : cases) {
        BoundedQueue<int> q;
        for (std::size_t i = 0; i < c.pushed; ++i) q.Push(static_cast<int>(i));
        const std::size_t grown = q.RingSlots();
        ASSERT_GE(grown, c.pushed);
        // Half first: a take that leaves entries keeps the ring.
        ASSERT_EQ(q.TakeMany(out.data(), c.pushed / 2), c.pushed / 2);
        EXPECT_EQ(q.RingSlots(), grown);
        const std::size_t rest = c.pushed - c.pushed / 2;
        std::size_t taken = 0;
        if (c.take == 0) taken = q.TakeMany(out.data(), out.size());
        if (c.take == 1) taken = q.WaitAndTake(out.data(), rest, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (c.take == 2) {
            int item = 0;
            while (q.TakeFront(item)) out[taken++] = item;
        }
        if (c.take == 3) {
            q.Clear();
            taken = rest;
        } else {
            for (std::size_t i = 0; i < taken; ++i) ASSERT_EQ(out[i], static_cast<int>(c.pushed / 2 + i));
        }
        ASSERT_EQ(taken, rest) << c.pushed << " take " << c.take;
        EXPECT_EQ(q.RingSlots(), c.givenBack ? 0u : grown) << c.pushed << " take " << c.take;
        EXPECT_EQ(q.SlotsReleased(), c.givenBack ? grown : 0u) << c.pushed << " take " << c.take;
        // The queue works on afterwards, from a small ring again.
        q.Push(7);
        ASSERT_EQ(q.TakeMany(out.data(), out.size()), 1u);
        EXPECT_EQ(out[0], 7);
        EXPECT_LE(q.RingSlots(), std::max<std::size_t>(grown, retained));
    }
}

TEST(BoundedQueue, WaitAndTakeReturnsWhatIsHeldAtTheDeadline) {
    BoundedQueue<int> q;
    q.Push(1);
    int out[3] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.WaitAndTake(out, 3, start + std::chrono::milliseconds(30)), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_EQ(out[0], 1);
    q.Push(2);
    q.Push(3);
    EXPECT_EQ(q.WaitAndTake(out, 1, start), 1u) << "enough held: no wait, even past the deadline";
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(q.Size(), 1u);
}

// A producer pushing in batches while a consumer waits for 3 at a time: every value
// arrives once and in order, and each wait ends with 3 until the producer stops.
TEST(BoundedQueue, WaitAndTakeAgainstAConcurrentProducer) {
    BoundedQueue<int> q;
    constexpr int kBatches = 2000;
    std::thread producer([&] {
        for (int b = 0; b < kBatches; ++b) {
            const int batch[3] = {3 * b, 3 * b + 1, 3 * b + 2};
            const auto first = static_cast<std::size_t>(1 + b % 3);  // 1, 2 or 3 of them
            q.PushMany(batch, first);
            if (first != 3) q.PushMany(batch + first, 3 - first);
        }
    });
    int expected = 0;
    int out[3];
    while (expected < 3 * kBatches) {
        const std::size_t taken = q.WaitAndTake(out, 3, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        ASSERT_EQ(taken, 3u) << "at " << expected;
        for (int v : out) ASSERT_EQ(v, expected++);
    }
    producer.join();
    EXPECT_EQ(q.Size(), 0u);
}

// One producer pushing a rising sequence into a small bounded queue, two consumers
// taking: every value is taken at most once and each consumer sees a rising order.
TEST(BoundedQueue, ConcurrentPushAndTakeFront) {
    BoundedQueue<int> q;
    q.SetCapacity(64);
    constexpr int kCount = 200000;
    std::atomic<bool> done{false};
    std::vector<int> takenA, takenB;
    auto consumer = [&](std::vector<int>& taken) {
        int v;
        while (!done.load() || q.Size() != 0) {
            if (q.TakeFront(v)) taken.push_back(v);
        }
    };
    std::thread a(consumer, std::ref(takenA));
    std::thread b(consumer, std::ref(takenB));
    for (int i = 0; i < kCount; ++i) q.Push(i);
    done.store(true);
    a.join();
    b.join();
    for (const auto* taken : {&takenA, &takenB}) {
        for (std::size_t i = 1; i < taken->size(); ++i) ASSERT_LT((*taken)[i - 1], (*taken)[i]);
    }
    std::vector<bool> seen(kCount, false);
    for (const auto* taken : {&takenA, &takenB}) {
        for (int v : *taken) {
            ASSERT_FALSE(seen[static_cast<std::size_t>(v)]) << "value taken twice: " << v;
            seen[static_cast<std::size_t>(v)] = true;
        }
    }
    EXPECT_LE(takenA.size() + takenB.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(seen[kCount - 1]);  // the newest value always survives
}

// An element whose copy can call a hook: the first copy made while `armed` is the
// growth's (it comes before the push writes its own entry).
struct Probe {
    int value = 0;
    static std::function<void()> hook;
    Probe() = default;
    explicit Probe(int v) : value(v) {}
    Probe(const Probe& other) : value(other.value) {}
    Probe& operator=(const Probe& other) {
        value = other.value;
        if (hook) {
            auto run = std::move(hook);
            hook = nullptr;
            run();
        }
        return *this;
    }
};
std::function<void()> Probe::hook;

// While the producer copies the full ring into a larger one, a consumer takes an
// entry and another waits and is woken: neither waits for the copy. The order of
// what is left is untouched.
TEST(BoundedQueue, GrowthLetsConsumersTakeWhileItCopies) {
    BoundedQueue<Probe> q;
    for (int i = 0; i < 64; ++i) q.Push(Probe(i));  // the first ring, full
    std::mutex mutex;
    std::condition_variable changed;
    bool took = false;
    bool consumerDone = false;
    Probe first;
    std::thread consumer;
    Probe::hook = [&] {
        consumer = std::thread([&] {
            const bool ok = q.TakeFront(first);
            std::lock_guard<std::mutex> lock(mutex);
            took = ok;
            consumerDone = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return consumerDone; });
    };
    q.Push(Probe(64));  // grows
    consumer.join();
    EXPECT_TRUE(took) << "the consumer waited for the growth's copy";
    EXPECT_EQ(first.value, 0);
    std::vector<Probe> rest(100);
    ASSERT_EQ(q.TakeMany(rest.data(), rest.size()), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(rest[static_cast<std::size_t>(i)].value, i + 1) << i;
    EXPECT_EQ(q.Size(), 0u);
}

// Growths from a small ring up to a large one while two consumers take, one also
// clearing now and then: every value is taken at most once, in order per consumer.
TEST(BoundedQueue, GrowthAgainstConsumersThatTakeAndClear) {
    BoundedQueue<int> q;
    constexpr int kCount = 300000;
    std::atomic<bool> done{false};
    std::vector<int> takenA, takenB;
    auto consumer = [&](std::vector<int>& taken, bool clears) {
        std::vector<int> out(37);
        for (int pass = 0; !done.load() || q.Size() != 0; ++pass) {
            if (clears && pass % 500 == 0) q.Clear();
            const std::size_t n = q.TakeMany(out.data(), out.size());
            taken.insert(taken.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    std::thread a(consumer, std::ref(takenA), false);
    std::thread b(consumer, std::ref(takenB), true);
    std::vector<int> batch(50);
    for (int i = 0; i < kCount; i += 50) {
        for (int k = 0; k < 50; ++k) batch[static_cast<std::size_t>(k)] = i + k;
        q.PushMany(batch.data(), batch.size());
    }
    done.store(true);
    a.join();
    b.join();
    std::vector<bool> seen(kCount, false);
    for (const auto* taken : {&takenA, &takenB}) {
        for (std::size_t i = 1; i < taken->size(); ++i) ASSERT_LT((*taken)[i - 1], (*taken)[i]);
        for (int v : *taken) {
            ASSERT_FALSE(seen[static_cast<std::size_t>(v)]) << "value taken twice: " << v;
            seen[static_cast<std::size_t>(v)] = true;
        }
    }
}

}  // namespace
}  // namespace canwire::internal
