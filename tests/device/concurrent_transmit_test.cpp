// Concurrent transmits over a real connection: four host threads transmit on four
// channels while the heartbeat runs every millisecond, through a TcpClient to a
// device that reads slowly, so that writes keep waiting for room (where a write
// without a writer lock lets another thread's bytes in). The device side parses
// the byte stream strictly: every packet must start where the previous one ended
// and carry a valid checksum (a torn packet breaks the chain), every frame must
// arrive once, in order per channel, and the host's counts must match exactly.
// Threading: the test thread, four transmitting threads, the device's heartbeat
// and receive threads, and the slow device's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "device/device.h"
#include "protocol/can_codec.h"
#include "protocol/checksum.h"
#include "tools/common/tcp_socket.h"
#include "protocol/packet.h"
#include "tests/support/input_wait.h"

namespace canwire::internal::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t CHANNELS = 4;
constexpr std::uint32_t FRAMES_PER_CHANNEL = 100000;  // 9.6 MB: more than loopback buffers hold

struct StreamCheck {
    std::size_t packets = 0;
    std::size_t heartbeats = 0;
    std::size_t broken = 0;  // where the chain of packets broke
    std::vector<std::vector<std::uint32_t>> ids = std::vector<std::vector<std::uint32_t>>(CHANNELS);
};

// Walks the whole stream packet by packet, with no resynchronisation.
StreamCheck CheckStream(const std::vector<std::uint8_t>& bytes) {
    StreamCheck check;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < PACKET_HEADER_SIZE || bytes[at] != PACKET_SYNC) {
            ++check.broken;
            break;
        }
        const std::size_t total = PACKET_HEADER_SIZE + bytes[at + 3];
        if (bytes.size() - at < total || Checksum(bytes.data() + at, static_cast<std::int32_t>(total), 2) != bytes[at + 2]) {
            ++check.broken;
            break;
        }
        const std::uint8_t type = bytes[at + 1];
        if (type == PT_HEARTBEAT) {
            ++check.heartbeats;
        } else if (type == PT_CAN && total == CAN_PACKET_SIZE) {
            const std::uint8_t channel = bytes[at + 14];
            const std::uint32_t id = static_cast<std::uint32_t>(bytes[at + 8]) << 24 |
                                     static_cast<std::uint32_t>(bytes[at + 9]) << 16 |
                                     static_cast<std::uint32_t>(bytes[at + 10]) << 8 | bytes[at + 11];
            if (channel < CHANNELS) check.ids[channel].push_back(id);
        } else {
            ++check.broken;
            break;
        }
        ++check.packets;
        at += total;
    }
    return check;
}

// Accepts one connection and reads it in small steps with pauses, keeping every
// byte, until the peer closes.
class SlowDevice {
public:
    bool Listen() {
        return listener.Create() == 0 && listener.Bind(0, "127.0.0.1") == 0 && listener.Listen(4) == 0;
    }
    std::uint16_t Port() const { return listener.LocalPort(); }
    bool Accept() {
        if (!testsupport::WaitForInput(listener.Shared(), std::chrono::milliseconds(5000)) ||
            listener.Accept(connection) != 0)
            return false;
        reader = std::thread([this] {
            char chunk[4096];
            for (int reads = 0;; ++reads) {
                const int n = connection.Receive(chunk, static_cast<std::int32_t>(sizeof chunk));
                if (n < 0) break;
                bytes.insert(bytes.end(), chunk, chunk + n);
                if (reads % 2 == 0) std::this_thread::sleep_for(1ms);
            }
        });
        return true;
    }
    // Once the library has closed the connection.
    const std::vector<std::uint8_t>& WaitForEnd() {
        if (reader.joinable()) reader.join();
        return bytes;
    }
    ~SlowDevice() {
        connection.Close();
        if (reader.joinable()) reader.join();
        listener.Close();
    }

private:
    TcpSocket listener;
    TcpSocket connection;
    std::thread reader;
    std::vector<std::uint8_t> bytes;  // reader thread until joined
};

TEST(ConcurrentTransmit, FourThreadsAndTheHeartbeatNeverTearAPacket) {
    SlowDevice device;
    ASSERT_TRUE(device.Listen());
    DeviceOptions options;
    options.heartbeatInterval = 1ms;
    Device dev(47, 0, options);
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_REMOTE_IP, "127.0.0.1"));
    const std::uint32_t port = device.Port();
    ASSERT_TRUE(dev.SetReference(CANWIRE_REF_REMOTE_PORT, &port));
    for (std::uint32_t channel = 0; channel < CHANNELS; ++channel) ASSERT_TRUE(dev.StartChannel(channel));
    ASSERT_TRUE(device.Accept());

    std::atomic<std::uint64_t> reported{0};
    std::vector<std::thread> hosts;
    for (std::uint32_t channel = 0; channel < CHANNELS; ++channel) {
        hosts.emplace_back([&, channel] {
            std::vector<CanFrame> frames(150);
            std::uint32_t next = 0;
            std::uint32_t size = 1 + channel * 37;  // calls of varied sizes: 1 to 150 frames
            while (next < FRAMES_PER_CHANNEL) {
                const std::uint32_t n = std::min(size, FRAMES_PER_CHANNEL - next);
                for (std::uint32_t i = 0; i < n; ++i) {
                    frames[i] = CanFrame{};
                    frames[i].id = next + i;
                    frames[i].length = 8;
                    frames[i].data[0] = static_cast<std::uint8_t>(channel);
                }
                const std::uint32_t sent = dev.Transmit(channel, frames.data(), n);
                reported += sent;
                if (sent != n) return;
                next += n;
                size = size % 150 + 1;
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    ASSERT_EQ(reported.load(), std::uint64_t{CHANNELS} * FRAMES_PER_CHANNEL);
    // The reset shuts the sending side down after everything written, so the device
    // reads it all before its end of stream.
    for (std::uint32_t channel = 0; channel < CHANNELS; ++channel) ASSERT_TRUE(dev.ResetChannel(channel));
    const StreamCheck check = CheckStream(device.WaitForEnd());
    EXPECT_EQ(check.broken, 0u) << "a torn or interleaved packet after " << check.packets << " whole ones";
    EXPECT_GT(check.heartbeats, 0u) << "the heartbeat did not run beside the transmits";
    for (std::uint32_t channel = 0; channel < CHANNELS; ++channel) {
        const std::vector<std::uint32_t>& ids = check.ids[channel];
        ASSERT_EQ(ids.size(), FRAMES_PER_CHANNEL) << "channel " << channel;
        for (std::uint32_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i) << "channel " << channel;
    }
}

}  // namespace
}  // namespace canwire::internal::testing
