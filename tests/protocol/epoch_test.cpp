// The process-wide transmit epoch. gtest_discover_tests runs each test in a
// process of its own, so each test here makes the first encode of its process.
// Threading: the test thread and, in the race test, a few encoding threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/big_endian.h"
#include "protocol/can_codec.h"

namespace canwire {
namespace {

TEST(TransmitEpoch, FirstEncodeOfTheProcessCarriesZero) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    std::uint8_t out[CAN_PACKET_SIZE];
    EncodeCanPacket(0, frame, out);
    EXPECT_EQ(LoadBe32(out + 4), 0u);
}

TEST(TransmitEpoch, ConcurrentFirstEncodesShareOneEpoch) {
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<std::uint32_t> stamps(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            CanFrame frame;
            std::memset(&frame, 0, sizeof frame);
            std::uint8_t out[CAN_PACKET_SIZE];
            EncodeCanPacket(static_cast<std::uint32_t>(t), frame, out);
            stamps[static_cast<std::size_t>(t)] = LoadBe32(out + 4);
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    // All within a generous second of the one epoch: none wrapped below it.
    for (std::uint32_t stamp : stamps) EXPECT_LT(stamp, 10000u);
}

}  // namespace
}  // namespace canwire
