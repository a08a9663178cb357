// Instructions per received CAN packet: feeds N valid 24-byte CAN packets, spread
// over four channels, through a Device's receive path in 1,024-byte reads (the
// library's read size, so packets straddle reads as on a real connection), or, with
// --baseline, through a plain receiver doing the same validation, decoding and
// queueing with a mutex-guarded queue. The packets come from one block of BLOCK_PACKETS encoded
// once and repeated, copied into a read buffer as a socket read would fill it, so
// that a run with N and a run with 0 differ by the receive work alone: run both
// under callgrind and divide the difference by N (receive_instructions.sh does
// that). The program prints how many frames it queued, as a check that every
// packet arrived.
// Threading: the main thread plays the receive thread; the device's heartbeat
// thread sleeps throughout.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"
#include "protocol/can_codec.h"

namespace {

using canwire::internal::CAN_PACKET_SIZE;

constexpr std::size_t READ_SIZE = 1024;
constexpr std::uint32_t CHANNELS = 4;
constexpr std::size_t BLOCK_PACKETS = 4096;  // 96 reads of 1,024 bytes

std::vector<std::uint8_t> CanPackets(std::size_t n) {
    std::vector<std::uint8_t> bytes(n * CAN_PACKET_SIZE);
    for (std::size_t i = 0; i < n; ++i) {
        CanFrame frame{};
        frame.id = static_cast<std::uint32_t>(0x100 + i % 0x700);
        frame.length = 8;
        for (std::uint8_t b = 0; b < 8; ++b) frame.data[b] = static_cast<std::uint8_t>(i + b);
        canwire::internal::EncodeCanPacketAt(static_cast<std::uint32_t>(i % CHANNELS), frame, static_cast<std::uint32_t>(i),
                                   bytes.data() + i * CAN_PACKET_SIZE);
    }
    return bytes;
}

// Reports one connection's reads to the device, as a receive thread does.
class NullService : public canwire::internal::IService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Send(const char*, int length) override { return length >= 0; }
    void Deliver(const char* key, const std::uint8_t* data, std::size_t length) {
        if (connection == canwire::internal::NO_SLOT) connection = NotifyOpened(key);
        NotifyReceived(connection, key, reinterpret_cast<const char*>(data), static_cast<int>(length));
    }

private:
    canwire::internal::ConnectionSlot connection = canwire::internal::NO_SLOT;
};

// Calls onRead with successive reads of the endless repetition of `block`, up to
// `total` bytes in all.
template <typename OnRead>
void ForEachRead(const std::vector<std::uint8_t>& block, std::size_t total, OnRead onRead) {
    std::uint8_t read[READ_SIZE];
    std::size_t at = 0;  // position in block
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(READ_SIZE, total - done);
        for (std::size_t filled = 0; filled < n;) {
            const std::size_t piece = std::min(n - filled, block.size() - at);
            std::memcpy(read + filled, block.data() + at, piece);
            filled += piece;
            at = (at + piece) % block.size();
        }
        onRead(read, n);
        done += n;
    }
}

std::size_t FeedDevice(const std::vector<std::uint8_t>& block, std::size_t total) {
    canwire::internal::DeviceOptions options;
    options.heartbeatInterval = std::chrono::hours(1);
    NullService* service = nullptr;
    options.serviceFactory = [&service](const canwire::internal::ServiceSettings&) {
        auto made = std::make_unique<NullService>();
        service = made.get();
        return made;
    };
    canwire::internal::Device device(47, 0, std::move(options));
    for (std::uint32_t c = 0; c < CHANNELS; ++c) device.StartChannel(c);
    ForEachRead(block, total, [&](const std::uint8_t* read, std::size_t n) { service->Deliver("10.0.0.7:4001", read, n); });
    std::size_t queued = 0;
    for (std::uint32_t c = 0; c < CHANNELS; ++c) queued += device.GetReceiveNum(c);
    return queued;
}

// The plain receiver: a linear buffer compacted per read, the byte-by-byte XOR, the
// same decoding, and one mutex-guarded vector per channel.
struct PlainReceiver {
    std::vector<std::uint8_t> held;
    std::mutex lock[CHANNELS];
    std::vector<CanFrame> queue[CHANNELS];

    void OnRead(const std::uint8_t* data, std::size_t length) {
        held.insert(held.end(), data, data + length);
        std::size_t at = 0;
        while (held.size() - at >= 4) {
            const std::uint8_t* p = held.data() + at;
            if (p[0] != 0xAA || static_cast<std::uint8_t>(p[1] - 1) > 5) {
                ++at;
                continue;
            }
            const std::size_t total = 4u + p[3];
            if (held.size() - at < total) break;
            std::uint8_t sum = p[2];  // XOR-ing it in twice leaves it out
            for (std::size_t i = 0; i < total; ++i) sum ^= p[i];
            if (sum != p[2]) {
                ++at;
                continue;
            }
            if (p[1] == 1 && p[3] >= 20) {
                CanFrame frame;
                std::uint32_t channel = 0;
                canwire::internal::DecodeCanPacket(p, frame, channel);
                if (channel < CHANNELS) {
                    std::lock_guard<std::mutex> guard(lock[channel]);
                    queue[channel].push_back(frame);
                }
            }
            at += total;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

std::size_t FeedPlain(const std::vector<std::uint8_t>& block, std::size_t total) {
    PlainReceiver receiver;
    ForEachRead(block, total, [&](const std::uint8_t* read, std::size_t n) { receiver.OnRead(read, n); });
    std::size_t queued = 0;
    for (const auto& q : receiver.queue) queued += q.size();
    return queued;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--baseline") != 0)) {
        std::fprintf(stderr, "usage: %s PACKETS [--baseline]\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || n > 100000000ull) {
        std::fprintf(stderr, "PACKETS must be a count from 0 to 100000000, not '%s'\n", argv[1]);
        return 2;
    }
    const auto block = CanPackets(BLOCK_PACKETS);
    const std::size_t total = static_cast<std::size_t>(n) * CAN_PACKET_SIZE;
    const bool baseline = argc == 3;
    const std::size_t queued = baseline ? FeedPlain(block, total) : FeedDevice(block, total);
    std::printf("%s: %llu packets fed, %zu frames queued\n", baseline ? "plain receiver" : "canwire", n, queued);
    return queued == n ? 0 : 1;
}
