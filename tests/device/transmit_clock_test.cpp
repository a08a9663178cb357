// The process-wide transmit time base. gtest_discover_tests runs each test in a
// process of its own, so each test here makes the first read of its process.
// Threading: the test thread and, in the race test, a few reading threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device/transmit_clock.h"

namespace canwire {
namespace {

TEST(TransmitClock, FirstReadOfTheProcessIsZero) {
    EXPECT_EQ(TransmitTimestamp(), 0u);
}

TEST(TransmitClock, ConcurrentFirstReadsShareOneEpoch) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<std::uint32_t> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            stamps[static_cast<std::size_t>(t)] = TransmitTimestamp();
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    // All within a generous second of the one epoch: none wrapped below it.
    for (std::uint32_t stamp : stamps) EXPECT_LT(stamp, 10000u);
}

TEST(TransmitClock, CountsHundredMicrosecondUnits) {
    const std::uint32_t a = TransmitTimestamp();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t b = TransmitTimestamp();
    // 20 ms is 200 units; a shared machine may oversleep, never undersleep much.
    EXPECT_GE(b - a, 100u);
    EXPECT_LE(b - a, 2000u);
}

}  // namespace
}  // namespace canwire
