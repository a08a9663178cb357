// Memory that comes back: the process's resident size with one client-mode device
// idle, at the peak of a 1,000,000-frame burst held in its receive queue, 2 s after
// VCI_Receive drained it, and after the device was reset and closed. There is no raw
// baseline: the figure is a difference to the idle size measured in the same round.
// Threading: the device side sends from a thread of its own; the host drains on the
// main thread.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr std::size_t BURST_FRAMES = 1000000;
constexpr std::size_t CHUNK_FRAMES = 2048;  // encoded and sent a chunk at a time
constexpr std::uint32_t TAKE_COUNT = 1000;
constexpr auto SETTLE = std::chrono::seconds(2);
constexpr auto ARRIVAL_LIMIT = std::chrono::seconds(30);

struct Sizes {
    double idle = 0, peak = 0, drained = 0, closed = 0;  // MB
    std::size_t held = 0;                                 // frames queued at the peak
};

double Megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Sends `frames` packets on channel 0 from a reused buffer, so the sender's own
// storage stays small beside what is measured.
void SendBurst(const Socket& device, std::size_t frames) {
    std::vector<std::uint8_t> bytes(CHUNK_FRAMES * CAN_PACKET_BYTES);
    for (std::size_t at = 0; at < frames; at += CHUNK_FRAMES) {
        const std::size_t n = std::min(CHUNK_FRAMES, frames - at);
        for (std::size_t i = 0; i < n; ++i) {
            const CanFrame frame = DataFrame(0x300, static_cast<std::uint32_t>(at + i));
            EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, frame.id, frame.data, frame.length, 0);
        }
        if (!device.SendAll(bytes.data(), n * CAN_PACKET_BYTES)) return;
    }
}

Sizes Round() {
    Sizes sizes;
    Socket listener = Socket::ListenLoopback(0, 4);
    auto device = std::make_unique<LibDevice>();
    if (!device->StartClient(listener.LocalPort(), 1)) return sizes;
    Socket peer = AcceptLibrary(listener);
    std::vector<CanFrame> buffer(TAKE_COUNT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sizes.idle = Megabytes(ResidentBytes());
    {
        ScopedThread sender([&] { SendBurst(peer, BURST_FRAMES); });
    }
    const auto giveUp = Clock::now() + ARRIVAL_LIMIT;
    while (VCI_GetReceiveNum(device->type, device->index, 0) < BURST_FRAMES && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sizes.held = VCI_GetReceiveNum(device->type, device->index, 0);
    sizes.peak = Megabytes(ResidentBytes());
    while (device->Receive(0, buffer.data(), TAKE_COUNT, 0) != 0) {
    }
    std::this_thread::sleep_for(SETTLE);
    sizes.drained = Megabytes(ResidentBytes());
    device.reset();  // resets the channel (disconnects) and closes the device
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sizes.closed = Megabytes(ResidentBytes());
    return sizes;
}

}  // namespace

void RunMemory(const Options& options, Goals& goals) {
    std::vector<double> idle, peak, drained, closed;
    std::size_t held = BURST_FRAMES;
    for (int r = 0; r < options.slowRounds; ++r) {
        const Sizes sizes = Round();
        idle.push_back(sizes.idle);
        peak.push_back(sizes.peak - sizes.idle);
        drained.push_back(sizes.drained - sizes.idle);
        closed.push_back(sizes.closed - sizes.idle);
        held = std::min(held, sizes.held);
    }
    Table table("Resident memory around a 1,000,000-frame burst (MB)",
                {"moment", "resident MB, above idle (median)", "min-max"});
    auto row = [&](const char* name, const std::vector<double>& values) {
        table.Row({name, Fixed(Median(values), 1),
                   Fixed(*std::min_element(values.begin(), values.end()), 1) + " to " +
                       Fixed(*std::max_element(values.begin(), values.end()), 1)});
    };
    table.Row({"idle, one client-mode device connected (absolute)", Fixed(Median(idle), 1), ""});
    row("the burst held in the receive queue", peak);
    row("2 s after VCI_Receive drained it", drained);
    row("after VCI_ResetCAN and VCI_CloseDevice", closed);
    table.Note("The whole process (bench and library), " + std::to_string(options.slowRounds) +
               " rounds; fewest frames held at a peak: " + std::to_string(held) + " of " + std::to_string(BURST_FRAMES) + ".");
    table.Print();
    const double after = Median(drained);
    goals.push_back({"resident memory 2 s after a drained 1,000,000-frame burst, above idle", Fixed(after, 1) + " MB",
                     "≤ 1 MB", after <= 1.0 && held == BURST_FRAMES});
}

}  // namespace bench
