// The process-wide transmit time base. gtest_discover_tests runs each test in a
// process of its own, so each test here makes the first read of its process.
// Threading: the test thread and, in the race test, a few reading threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "device/transmit_clock.h"

namespace canwire::internal {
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

// The stamps' difference lies between the shortest and the longest time that can
// have passed between the two reads, as the test's own clock measures them, so an
// oversleeping machine moves both bounds and never fails the test.
TEST(TransmitClock, CountsHundredMicrosecondUnits) {
    using Clock = std::chrono::steady_clock;
    using Units = std::chrono::duration<double, std::micro>;
    const auto beforeA = Clock::now();
    const std::uint32_t a = TransmitTimestamp();
    const auto afterA = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto beforeB = Clock::now();
    const std::uint32_t b = TransmitTimestamp();
    const auto afterB = Clock::now();
    const double shortestUs = Units(beforeB - afterA).count();
    const double longestUs = Units(afterB - beforeA).count();
    // One unit either way for the truncation of each stamp, and a little for two
    // clocks read one after the other.
    const double slackUs = 2 * 100.0 + 1000.0;
    const double elapsedUs = static_cast<double>(b - a) * 100.0;
    EXPECT_GE(elapsedUs, shortestUs - slackUs);
    EXPECT_LE(elapsedUs, longestUs + slackUs);
}

}  // namespace
}  // namespace canwire::internal
