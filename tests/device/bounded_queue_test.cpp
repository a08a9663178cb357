// BoundedQueue: drop-oldest at capacity, no limit at 0, and TakeFront against a
// concurrent producer (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "buffer/bounded_queue.h"

namespace canwire {
namespace {

TEST(BoundedQueue, FullQueueDropsOldest) {
    BoundedQueue<char> q;
    q.SetCapacity(3);
    for (char c : {'A', 'B', 'C', 'D'}) q.Push(c);
    EXPECT_EQ(q.Size(), 3u);
    std::string order;
    char c;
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
            ASSERT_FALSE(seen[v]) << "value taken twice: " << v;
            seen[v] = true;
        }
    }
    EXPECT_LE(takenA.size() + takenB.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(seen[kCount - 1]);  // the newest value always survives
}

}  // namespace
}  // namespace canwire
