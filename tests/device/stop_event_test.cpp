// StopEvent: it keeps its signal until Reset, and a set event wakes a waiter long
// before its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/stop_event.h"

namespace canwire::internal {
namespace {

using namespace std::chrono_literals;

TEST(StopEvent, ManualResetStaysSignalledUntilReset) {
    StopEvent event;
    event.Set();
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ms));
    EXPECT_TRUE(event.WaitFor(0ms));
    event.Reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(StopEvent, SetWakesAWaiterEarly) {
    StopEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        event.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.WaitFor(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    setter.join();
}

}  // namespace
}  // namespace canwire::internal
