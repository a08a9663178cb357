// End to end, many client-mode devices in one process: the connections share one
// receive thread and the heartbeats one timer thread, so the process runs as many
// threads with 64 devices started as with 2, and every device is served.
// Threading: test thread; the simulator runs on a thread of its own (and one per
// connection it holds), the library on its loop and timer threads.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/process_counts.h"

namespace canwire::internal::e2e {
namespace {

using sim::MakeFrame;
using testsupport::ThreadCount;

// The simulator spends a thread on each connection it holds, so the count is taken
// twice with the same number of connections to it: 2 devices beside 62 idle raw
// host connections, then 64 devices once the raw ones are gone. What differs
// between the two is the library's alone.
TEST(ManyClientDevices, ThreadsStayTheSameFromTwoToSixtyFourDevices) {
    if (ThreadCount() < 0) GTEST_SKIP() << "threads cannot be counted here";
    constexpr std::uint32_t FEW = 2;
    constexpr std::uint32_t MANY = 64;
    // One bus that every host connected to it sees, each frame a host sends echoed
    // to every host.
    ListeningSimulator simDevice;
    ASSERT_TRUE(simDevice.Started());
    const std::uint16_t port = simDevice.Port();

    std::vector<TcpSocket> fillers(MANY - FEW);
    for (TcpSocket& filler : fillers) {
        ASSERT_EQ(filler.Create(), 0);
        ASSERT_EQ(filler.Connect(LOOPBACK, port), 0);
    }
    std::vector<std::unique_ptr<OpenDevice>> devices;
    const auto start = [&](std::uint32_t index) {
        devices.push_back(std::make_unique<OpenDevice>(TYPE_4CH, index));
        const OpenDevice& device = *devices.back();
        ASSERT_EQ(device.opened, 1u) << index;
        ConfigureClient(device, LOOPBACK, port);
        ASSERT_EQ(VCI_StartCAN(TYPE_4CH, index, 0), 1u) << index;
    };
    for (std::uint32_t index = 0; index < FEW; ++index) ASSERT_NO_FATAL_FAILURE(start(index));
    ASSERT_TRUE(simDevice.HoldsWithin(MANY, 10s));
    const int withFew = ThreadCount();

    for (std::uint32_t index = FEW; index < MANY; ++index) ASSERT_NO_FATAL_FAILURE(start(index));
    ASSERT_TRUE(simDevice.HoldsWithin(MANY + MANY - FEW, 10s));
    for (TcpSocket& filler : fillers) filler.Close();
    ASSERT_TRUE(simDevice.HoldsWithin(MANY, 10s));
    // The simulator lets a closed connection's thread go a little later: wait for it.
    int withMany = ThreadCount();
    EXPECT_TRUE(Eventually([&] { return (withMany = ThreadCount()) == withFew; }, 10s))
        << withMany << " threads with " << MANY << " devices, " << withFew << " with " << FEW;

    // Every device is served: the simulated device puts each frame a host sends on
    // its one bus, so every device receives the frame of every device.
    std::set<std::uint32_t> sent;
    for (std::uint32_t index = 0; index < MANY; ++index) {
        const CanFrame frame = MakeFrame(0x100 + index, {static_cast<std::uint8_t>(index)});
        ASSERT_EQ(VCI_Transmit(TYPE_4CH, index, 0, &frame, 1), 1u) << index;
        sent.insert(frame.id);
    }
    for (const auto& device : devices) {
        std::set<std::uint32_t> received;
        for (const CanFrame& frame : ReceiveFrames(*device, 0, MANY, 10000ms)) received.insert(frame.id);
        EXPECT_EQ(received, sent) << device->index;
    }
    for (const auto& device : devices) EXPECT_EQ(device->Close(), 1u) << device->index;
}

}  // namespace
}  // namespace canwire::internal::e2e
