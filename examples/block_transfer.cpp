// block_transfer: an ISO-TP-style block transfer with flow control over the C++
// interface, the loop a flashing tool runs. The tester sends a first frame with the
// length, waits for the receiver's flow control (continue, wait or overflow; block
// size; separation time), sends a block of consecutive frames, and waits again
// until all is sent. Tester requests go on 0x7E0, the receiver answers on 0x7E8.
//   first frame        10 LL  d0..d5        (12-bit length, the first 6 bytes)
//   consecutive frame  2N d0..d6            (N: sequence number 1, 2, .. 15, 0, 1, ..)
//   flow control       3S BS ST             (S 0 continue, 1 wait, 2 overflow)
// The tester sends on channel 0. The program also plays the receiving node on
// channel 1, which it expects on the same bus (`canwire-sim --link 0,1` joins the
// two): the node answers the requests with flow control and rebuilds the data,
// which the program checks against what was sent. With --no-receiver a real node
// on channel 0's bus answers instead.
// Usage: block_transfer ADDRESS PORT [SIZE [--no-receiver]]  (SIZE 7..4095, default 1000),
// e.g. against `canwire-sim --listen 4001 --type 47 --link 0,1`.
// Threading: one thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kRequestId = 0x7E0;
constexpr std::uint32_t kResponseId = 0x7E8;
constexpr std::uint8_t kBlockSize = 8;            // frames per block the receiver allows
constexpr auto kFlowControlTimeout = 1000ms;      // how long the tester waits for flow control

canwire::Frame FlowControl(std::uint8_t status, std::uint8_t blockSize, std::uint8_t separationMs) {
    return canwire::Frame{kResponseId, {static_cast<std::uint8_t>(0x30 | status), blockSize, separationMs, 0, 0, 0, 0, 0}};
}

// The receiving node: rebuilds the data and grants one block at a time.
class Receiver {
public:
    explicit Receiver(const canwire::Channel& bus) : channel(bus) {}

    void OnFrame(const canwire::Frame& frame) {
        const canwire::DataView d = frame.data();
        if (d.size() < 2) return;
        const std::uint8_t kind = d[0] >> 4;
        if (kind == 1) {  // first frame: a new transfer
            expected = static_cast<std::size_t>(((d[0] & 0x0F) << 8) | d[1]);
            data.assign(d.begin() + 2, d.end());
            next = 1;
            inBlock = 0;
            channel.send(FlowControl(0, kBlockSize, 0));
        } else if (kind == 2 && expected != 0 && data.size() < expected) {
            if ((d[0] & 0x0F) != next) {
                std::fprintf(stderr, "receiver: sequence number %u, expected %u\n", d[0] & 0x0Fu, next);
                failed = true;
                return;
            }
            next = static_cast<std::uint8_t>((next + 1) & 0x0F);
            const std::size_t take = std::min<std::size_t>(d.size() - 1, expected - data.size());
            data.insert(data.end(), d.begin() + 1, d.begin() + 1 + take);
            if (++inBlock == kBlockSize && data.size() < expected) {
                inBlock = 0;
                channel.send(FlowControl(0, kBlockSize, 0));
            }
        }
    }
    bool Complete() const { return expected != 0 && data.size() == expected; }
    bool Failed() const { return failed; }
    const Bytes& Data() const { return data; }

private:
    const canwire::Channel& channel;
    std::size_t expected = 0;
    Bytes data;
    std::uint8_t next = 1;
    std::uint8_t inBlock = 0;
    bool failed = false;
};

// The frames the tester sends for `payload`: the first frame, then the consecutive ones.
std::vector<canwire::Frame> Segment(const Bytes& payload) {
    std::vector<canwire::Frame> frames;
    std::array<std::uint8_t, 8> bytes{};
    bytes[0] = static_cast<std::uint8_t>(0x10 | (payload.size() >> 8));
    bytes[1] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.begin() + 6, bytes.begin() + 2);
    frames.emplace_back(kRequestId, bytes.data(), bytes.size());
    std::uint8_t sequence = 1;
    for (std::size_t at = 6; at < payload.size(); at += 7) {
        bytes.fill(0);
        bytes[0] = static_cast<std::uint8_t>(0x20 | sequence);
        const std::size_t take = std::min<std::size_t>(7, payload.size() - at);
        std::copy(payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + take), bytes.begin() + 1);
        frames.emplace_back(kRequestId, bytes.data(), bytes.size());  // padded to 8, as usual
        sequence = static_cast<std::uint8_t>((sequence + 1) & 0x0F);
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: block_transfer ADDRESS PORT [SIZE [--no-receiver]]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const unsigned long size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
    const bool playReceiver = !(argc > 4 && std::strcmp(argv[4], "--no-receiver") == 0);
    if (size < 7 || size > 4095) {
        std::fprintf(stderr, "block_transfer: SIZE must be 7 to 4095, not %lu\n", size);
        return 2;
    }
    Bytes payload(size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);

    try {
        canwire::Device device{canwire::Model::FourChannel};
        device.set_remote(argv[1], port);
        const canwire::Channel channel = device.start(0);
        const canwire::Channel node = playReceiver ? device.start(1) : canwire::Channel{};
        Receiver receiver(node);

        const std::vector<canwire::Frame> frames = Segment(payload);
        std::size_t sent = 0;   // frames of `frames` sent so far
        std::size_t blocks = 0;
        channel.send(frames[sent++]);  // the first frame; flow control says how to go on
        auto waitingSince = SteadyClock::now();

        std::array<canwire::Frame, 64> buffer;
        while (!(sent == frames.size() && (!playReceiver || receiver.Complete() || receiver.Failed()))) {
            if (SteadyClock::now() - waitingSince > kFlowControlTimeout) {
                std::fprintf(stderr, "block_transfer: no flow control within %lld ms after frame %zu\n",
                             static_cast<long long>(kFlowControlTimeout.count()), sent);
                return 1;
            }
            if (playReceiver) {
                for (const canwire::Frame& frame : node.receive(buffer, 5ms))
                    if (frame.id() == kRequestId) receiver.OnFrame(frame);
            }
            for (const canwire::Frame& frame : channel.receive(buffer, 5ms)) {
                const canwire::DataView d = frame.data();
                if (frame.id() != kResponseId || d.size() < 3 || (d[0] >> 4) != 3 || sent == frames.size()) continue;
                const std::uint8_t status = d[0] & 0x0F;
                if (status == 1) {  // wait: the receiver is busy, a new flow control follows
                    waitingSince = SteadyClock::now();
                    continue;
                }
                if (status != 0) {
                    std::fprintf(stderr, "block_transfer: the receiver refused the transfer (flow status %u)\n", status);
                    return 1;
                }
                // Continue: a block of BS frames (0: all the rest), ST ms apart (0..127).
                const std::size_t block = std::min<std::size_t>(d[1] == 0 ? frames.size() : d[1], frames.size() - sent);
                const auto separation = std::chrono::milliseconds(d[2] <= 127 ? d[2] : 1);
                if (separation.count() == 0) {
                    if (channel.send(frames.data() + sent, block) != block) {
                        std::fprintf(stderr, "block_transfer: a block was not sent whole\n");
                        return 1;
                    }
                } else {
                    for (std::size_t i = 0; i < block; ++i) {
                        if (i > 0) std::this_thread::sleep_for(separation);
                        channel.send(frames[sent + i]);
                    }
                }
                sent += block;
                ++blocks;
                waitingSince = SteadyClock::now();
            }
        }
        if (!playReceiver) {
            std::printf("sent %zu bytes in %zu frames, %zu blocks\n", payload.size(), frames.size(), blocks);
            return 0;
        }
        const bool same = receiver.Complete() && receiver.Data() == payload;
        std::printf("sent %zu bytes in %zu frames, %zu blocks; the receiver %s\n", payload.size(), frames.size(), blocks,
                    same ? "rebuilt them exactly" : "did not rebuild them");
        return same ? 0 : 1;
    } catch (const canwire::Error& e) {
        std::fprintf(stderr, "block_transfer: %s\n", e.what());
        return 1;
    }
}
