// HeartbeatTimer: every beat of the process on one thread, each at its own
// interval and never early; Remove returns only once a beat that runs has ended,
// and the beat never runs again; the thread goes with the last user.
// Threading: the test thread and the timer's thread; counts are atomics.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device/heartbeat_timer.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/process_counts.h"

namespace canwire::internal {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

TEST(HeartbeatTimer, EachBeatKeepsItsOwnIntervalNeverEarly) {
    const std::shared_ptr<HeartbeatTimer> timer = HeartbeatTimer::Shared();
    ASSERT_TRUE(timer);
    const std::array<std::chrono::milliseconds, 3> intervals{20ms, 45ms, 70ms};
    std::array<std::atomic<int>, 3> counts{};
    std::array<std::atomic<Clock::rep>, 3> first{};
    std::vector<HeartbeatTimer::Id> ids;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        ids.push_back(timer->Add(intervals[i], [&, i] {
            if (counts[i].fetch_add(1) == 0) first[i] = (Clock::now() - start).count();
        }));
    }
    ASSERT_TRUE(Eventually([&] { return counts[2].load() >= 3; }, 10s));
    for (const HeartbeatTimer::Id id : ids) timer->Remove(id);
    const auto elapsed = Clock::now() - start;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(Clock::duration(first[i].load()), intervals[i]);  // the first beat one interval after the add
        // Never more often than the interval allows.
        EXPECT_LE(counts[i].load(), elapsed / intervals[i] + 1);
    }
    EXPECT_GE(counts[0].load(), counts[2].load());
}

TEST(HeartbeatTimer, RemoveWaitsOutARunningBeatWhichThenNeverRunsAgain) {
    const std::shared_ptr<HeartbeatTimer> timer = HeartbeatTimer::Shared();
    ASSERT_TRUE(timer);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    const HeartbeatTimer::Id id = timer->Add(1ms, [&] {
        runs.fetch_add(1);
        inside = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
        inside = false;
    });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }, 10s));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        timer->Remove(id);
        removed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(removed.load()) << "Remove returned while the beat ran";
    release = true;
    remover.join();
    EXPECT_FALSE(inside.load());
    const int seen = runs.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), seen);
    EXPECT_EQ(seen, 1);
}

TEST(HeartbeatTimer, OneThreadForEveryBeatGoneWithTheLastUser) {
    if (testsupport::ThreadCount() < 0) GTEST_SKIP() << "threads cannot be counted here";
    const int before = testsupport::ThreadCount();
    std::atomic<int> runs{0};
    {
        std::vector<std::shared_ptr<HeartbeatTimer>> users;
        std::vector<HeartbeatTimer::Id> ids;
        for (int i = 0; i < 64; ++i) {
            users.push_back(HeartbeatTimer::Shared());
            ASSERT_TRUE(users.back());
            ids.push_back(users.back()->Add(5ms, [&] { runs.fetch_add(1); }));
        }
        EXPECT_EQ(users.front(), users.back());
        EXPECT_EQ(testsupport::ThreadCount(), before + 1);
        EXPECT_TRUE(Eventually([&] { return runs.load() >= 64; }, 10s));
        for (std::size_t i = 0; i < ids.size(); ++i) users[i]->Remove(ids[i]);
    }
    EXPECT_EQ(testsupport::ThreadCount(), before);
}

}  // namespace
}  // namespace canwire::internal
