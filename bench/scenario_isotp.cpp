// The firmware-flash transfer: an ISO-TP (ISO 15765-2) message sent by the host to
// a simulated ECU behind a simulated 500 kbit/s bus. The ECU (this program, on the
// device side of the connection) lets every frame take its bus time (bench/wire.h:
// FrameSeconds, 111 bits for 8 data bytes) on one shared bus, and answers the first
// frame and every block of 8 consecutive frames with a flow control frame once the
// block has gone over the bus. The host sends a block per call or one frame per
// call and waits for each flow control; the figure is its time as a multiple of the
// bus time, the floor any host could reach.
//
// Frames, all with 8 data bytes: first frame 10 LL + 6 bytes (or 10 00 + 32-bit
// length + 2 bytes above 4095 bytes); consecutive frame 2N + 7 bytes; flow control
// 30 08 00 (clear to send, block size 8, no gap); at the end the ECU answers 02 76 01.
// Threading: the ECU runs on a thread of its own, the host on the main thread.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr double BUS_BIT_RATE = 500000.0;
constexpr std::uint8_t BLOCK_SIZE = 8;
constexpr std::uint32_t HOST_ID = 0x7E0;
constexpr std::uint32_t ECU_ID = 0x7E8;
constexpr std::size_t CLASSIC_LENGTH_LIMIT = 4095;
constexpr int RECEIVE_WAIT_MS = 1000;

CanFrame Frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.length = 8;
    std::size_t i = 0;
    for (const std::uint8_t b : bytes) frame.data[i++] = b;
    return frame;
}

// Frames of a transfer of `total` bytes, both ways, and their bus time.
struct Plan {
    std::size_t hostFrames;
    std::size_t flowControls;
    double busSeconds;
};

Plan PlanFor(std::size_t total) {
    const std::size_t first = total > CLASSIC_LENGTH_LIMIT ? 2 : 6;
    const std::size_t consecutive = total > first ? (total - first + 6) / 7 : 0;
    Plan plan{};
    plan.hostFrames = 1 + consecutive;
    plan.flowControls = 1 + (consecutive == 0 ? 0 : (consecutive - 1) / BLOCK_SIZE);
    const std::size_t all = plan.hostFrames + plan.flowControls + 1;  // and the final answer
    plan.busSeconds = static_cast<double>(all) * FrameSeconds(8, false, BUS_BIT_RATE);
    return plan;
}

// The ECU: plays the bus and answers as described above. Returns the bus time of
// every frame it saw and sent, or a negative value when the transfer broke off.
double RunEcu(const Socket& device) {
    PacketStream stream;
    const double frameSeconds = FrameSeconds(8, false, BUS_BIT_RATE);
    const auto frameTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frameSeconds));
    Clock::time_point busFree = Clock::now();
    double busSeconds = 0.0;
    std::size_t total = 0, received = 0;
    int inBlock = 0;
    std::uint8_t expected = 1;
    auto answer = [&](const CanFrame& frame) {
        busFree += frameTime;  // queued right behind the frame that asked for it
        busSeconds += frameSeconds;
        SleepUntilPrecise(busFree);
        std::uint8_t packet[CAN_PACKET_BYTES];
        EncodeCanPacket(packet, 0, frame.id, frame.data, frame.length, 0);
        return device.SendAll(packet, sizeof packet);
    };
    for (;;) {
        std::size_t room = 0;
        std::uint8_t* space = stream.Space(room);
        const long n = device.Receive(space, std::min(room, READ_CHUNK));
        if (n <= 0) return -1.0;
        stream.Commit(static_cast<std::size_t>(n));
        const auto now = Clock::now();
        const std::uint8_t* packet = nullptr;
        std::size_t length = 0;
        while (stream.Next(packet, length)) {
            CanFrame frame;
            std::uint32_t channel = 0;
            if (packet[1] != TYPE_CAN || !DecodeCanPacket(packet, length, frame, channel)) continue;
            busFree = std::max(now, busFree) + frameTime;
            busSeconds += frameSeconds;
            const std::uint8_t kind = frame.data[0] >> 4;
            if (kind == 1) {
                total = (std::size_t{frame.data[0] & 0x0Fu} << 8) | frame.data[1];
                received = 6;
                if (total == 0) {
                    total = (std::size_t{frame.data[2]} << 24) | (std::size_t{frame.data[3]} << 16) |
                            (std::size_t{frame.data[4]} << 8) | frame.data[5];
                    received = 2;
                }
                inBlock = 0;
                expected = 1;
                if (!answer(Frame(ECU_ID, {0x30, BLOCK_SIZE, 0x00}))) return -1.0;
            } else if (kind == 2 && total != 0) {
                if ((frame.data[0] & 0x0F) != expected) return -1.0;  // a lost or reordered frame
                expected = static_cast<std::uint8_t>((expected + 1) & 0x0F);
                received += std::min<std::size_t>(7, total - std::min(received, total));
                if (received >= total) {
                    if (!answer(Frame(ECU_ID, {0x02, 0x76, 0x01}))) return -1.0;
                    return busSeconds;
                }
                if (++inBlock == BLOCK_SIZE) {
                    inBlock = 0;
                    if (!answer(Frame(ECU_ID, {0x30, BLOCK_SIZE, 0x00}))) return -1.0;
                }
            }
        }
    }
}

// How the host reaches the bus: send frames in one call, wait for one frame.
struct Link {
    std::function<bool(const CanFrame*, std::uint32_t)> send;
    std::function<bool(CanFrame&)> receive;
};

// The host side of one transfer; the seconds from the first frame to the ECU's
// answer, or a negative value on failure.
double HostTransfer(Link& link, std::size_t total, bool framePerCall) {
    const auto start = Clock::now();
    auto payloadByte = [](std::size_t i) { return static_cast<std::uint8_t>(i * 31 + 7); };
    CanFrame first;
    std::size_t at = 0;
    if (total > CLASSIC_LENGTH_LIMIT) {
        first = Frame(HOST_ID, {0x10, 0x00, static_cast<std::uint8_t>(total >> 24), static_cast<std::uint8_t>(total >> 16),
                                static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)});
        for (; at < 2; ++at) first.data[6 + at] = payloadByte(at);
    } else {
        first = Frame(HOST_ID, {static_cast<std::uint8_t>(0x10 | (total >> 8)), static_cast<std::uint8_t>(total)});
        for (; at < 6; ++at) first.data[2 + at] = payloadByte(at);
    }
    if (!link.send(&first, 1)) return -1.0;
    std::uint8_t sequence = 1;
    std::vector<CanFrame> block;
    CanFrame reply;
    for (;;) {
        if (!link.receive(reply)) return -1.0;
        if (reply.data[0] == 0x02 && reply.data[1] == 0x76) break;  // the ECU has it all
        if ((reply.data[0] >> 4) != 3) continue;
        const std::size_t blockSize = reply.data[1] == 0 ? SIZE_MAX : reply.data[1];
        block.clear();
        while (at < total && block.size() < blockSize) {
            CanFrame next = Frame(HOST_ID, {static_cast<std::uint8_t>(0x20 | sequence)});
            sequence = static_cast<std::uint8_t>((sequence + 1) & 0x0F);
            for (std::size_t k = 1; k < 8 && at < total; ++k) next.data[k] = payloadByte(at++);
            block.push_back(next);
        }
        if (framePerCall) {
            for (const CanFrame& frame : block) {
                if (!link.send(&frame, 1)) return -1.0;
            }
        } else if (!block.empty() && !link.send(block.data(), static_cast<std::uint32_t>(block.size()))) {
            return -1.0;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One transfer through the library (`library`) or a raw socket; elapsed / bus time.
double TransferRatio(bool library, bool framePerCall, std::size_t total) {
    Socket listener = Socket::ListenLoopback(0, 4);
    std::unique_ptr<LibDevice> device;
    Socket host;
    if (library) {
        device = std::make_unique<LibDevice>();
        if (!device->StartClient(listener.LocalPort(), 1)) return -1.0;
    } else {
        host = Socket::ConnectLoopback(listener.LocalPort());
        host.SetNoDelay();
    }
    Socket peer = AcceptLibrary(listener);
    double busSeconds = -1.0;
    double hostSeconds = -1.0;
    {
        ScopedThread ecu([&] { busSeconds = RunEcu(peer); });
        Link link;
        PacketStream rawStream;
        if (library) {
            link.send = [&](const CanFrame* frames, std::uint32_t n) { return device->Transmit(0, frames, n) == n; };
            link.receive = [&](CanFrame& frame) {
                for (int tries = 0; tries < 3; ++tries) {
                    if (device->Receive(0, &frame, 1, RECEIVE_WAIT_MS) == 1) return true;
                }
                return false;
            };
        } else {
            link.send = [&](const CanFrame* frames, std::uint32_t n) {
                std::vector<std::uint8_t> bytes(n * CAN_PACKET_BYTES);
                for (std::uint32_t i = 0; i < n; ++i) {
                    EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, frames[i].id, frames[i].data, frames[i].length, 0);
                }
                return host.SendAll(bytes.data(), bytes.size());
            };
            link.receive = [&](CanFrame& frame) {
                for (;;) {
                    const std::uint8_t* packet = nullptr;
                    std::size_t length = 0;
                    std::uint32_t channel = 0;
                    while (rawStream.Next(packet, length)) {
                        if (packet[1] == TYPE_CAN && DecodeCanPacket(packet, length, frame, channel)) return true;
                    }
                    if (!host.WaitReadable(RECEIVE_WAIT_MS * 3)) return false;
                    std::size_t room = 0;
                    std::uint8_t* space = rawStream.Space(room);
                    const long n = host.Receive(space, std::min(room, READ_CHUNK));
                    if (n <= 0) return false;
                    rawStream.Commit(static_cast<std::size_t>(n));
                }
            };
        }
        hostSeconds = HostTransfer(link, total, framePerCall);
        if (hostSeconds < 0) peer.Shutdown();  // ends the ECU's wait
    }
    if (hostSeconds < 0 || busSeconds <= 0) return -1.0;
    return hostSeconds / busSeconds;
}

std::string SizeText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

void RunIsoTp(const Options& options, Goals& goals) {
    const std::size_t total = options.isotpBytes;
    const Plan plan = PlanFor(total);
    const Plan mebibyte = PlanFor(1024 * 1024);
    // Variants: raw / library, each a block per call and a frame per call.
    std::vector<double> ratios[4];
    Interleave(options.slowRounds, 4, [&](int, int variant) {
        const double ratio = TransferRatio(variant % 2 == 1, variant >= 2, total);
        if (ratio > 0) {
            ratios[variant].push_back(ratio);
        } else {
            std::printf("isotp: a transfer failed (variant %d)\n", variant);
        }
    });
    Table table("ISO-TP transfer of " + SizeText(total) + " over a simulated 500 kbit/s bus (block size 8)",
                {"host", "sends", "time / bus time", "time (s)", "1 MiB at this ratio (s)"});
    const char* names[4] = {"raw socket", "VCI_Transmit", "raw socket", "VCI_Transmit"};
    const char* modes[4] = {"a block per call", "a block per call", "a frame per call", "a frame per call"};
    for (int v = 0; v < 4; ++v) {
        const double ratio = Median(ratios[v]);
        table.Row({names[v], modes[v], Ratio(ratio), Fixed(ratio * plan.busSeconds, 2), Fixed(ratio * mebibyte.busSeconds, 0)});
    }
    table.Note("Bus time of " + SizeText(total) + ": " + Fixed(plan.busSeconds, 3) + " s (" + std::to_string(plan.hostFrames) +
               " host frames, " + std::to_string(plan.flowControls) + " flow controls, 1 answer, 111 bits each); of 1 MiB: " +
               Fixed(mebibyte.busSeconds, 1) + " s. Medians of " + std::to_string(options.slowRounds) +
               " interleaved rounds; the host waits for each flow control with a 1000 ms receive.");
    table.Print();
    const double block = Median(ratios[1]);
    const double frame = Median(ratios[3]);
    goals.push_back({"ISO-TP " + SizeText(total) + ", a block per call", Ratio(block) + " bus time", "≤ 1.2×", block > 0 && block <= 1.2});
    goals.push_back({"ISO-TP " + SizeText(total) + ", a frame per call", Ratio(frame) + " bus time", "≤ 1.2×", frame > 0 && frame <= 1.2});
}

}  // namespace bench
