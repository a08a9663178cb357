// Many client-mode devices in one process: their connections share one receive
// thread and their heartbeats one timer thread, so the process's thread count does
// not grow with the devices, and it falls back once the last one disconnects.
// Threading: the test thread; the library's loop and timer threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "device/device.h"
#include "tests/net/net_test_support.h"

namespace canwire::internal::nettest {
namespace {

TEST(ManyDevices, ThreadsDoNotGrowWithTheDevices) {
    if (ThreadCount() < 0) GTEST_SKIP() << "threads cannot be counted here";
    Listener listener;
    ASSERT_TRUE(listener.Open(0, 128));
    const std::uint32_t port = listener.Port();
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<TcpSocket> peers;
    const auto connect = [&](std::uint32_t index) {
        DeviceOptions options;
        options.heartbeatInterval = std::chrono::milliseconds(20);  // the timer thread is busy too
        devices.push_back(std::make_unique<Device>(47, index, options));
        Device& device = *devices.back();
        ASSERT_TRUE(device.SetReference(CANWIRE_REF_REMOTE_IP, "127.0.0.1"));
        ASSERT_TRUE(device.SetReference(CANWIRE_REF_REMOTE_PORT, &port));
        ASSERT_TRUE(device.StartChannel(0));
        TcpSocket peer;
        ASSERT_TRUE(listener.AcceptWithin(peer, Millis(5000)));
        peers.push_back(peer);
    };
    const int before = ThreadCount();
    ASSERT_NO_FATAL_FAILURE(connect(0));
    const int withOne = ThreadCount();
    EXPECT_EQ(withOne, before + 2);  // the receive loop and the heartbeat timer
    for (std::uint32_t index = 1; index < 32; ++index) ASSERT_NO_FATAL_FAILURE(connect(index));
    EXPECT_EQ(ThreadCount(), withOne);
    // Every device's heartbeat arrives.
    for (TcpSocket& peer : peers) EXPECT_EQ(ReadBytes(peer, 5, Millis(5000)).size(), 5u);
    for (TcpSocket& peer : peers) peer.Close();  // no stop waits out its drain bound
    for (auto& device : devices) EXPECT_TRUE(device->ResetChannel(0));
    EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace canwire::internal::nettest
