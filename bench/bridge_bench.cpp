// canwire_bridge_bench: what `canwire bridge` adds, measured against a host that
// reads the same frames with VCI_Receive in the same run. This program is the
// device: it listens twice on loopback, for the library of this process (the
// direct host, waiting in VCI_Receive) and for a `canwire bridge can0=IFACE` child,
// and writes each frame to both connections at once; a raw CAN socket on IFACE
// reads what the bridge writes there. Then both directions at a fully loaded
// 1 Mbit/s bus's rate: frames the device writes must all come out of IFACE in
// order, and frames written on IFACE must all reach the device in order.
// Needs a kernel with SocketCAN and IFACE up (scripts/bridge-bench.sh runs it in
// the VM); exits 77 with one line where there is none.
//   canwire_bridge_bench --canwire PATH [--interface vcan0] [--samples N] [--rate N] [--seconds S]
// Threading: the main thread plays the device's writer; receivers and drains run
// on ScopedThreads that share atomics with it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/wire.h"
#include "platform/can_socket.h"

namespace bench {

namespace {

constexpr std::uint32_t LATENCY_ID = 0x7E8;
constexpr std::uint32_t TO_INTERFACE_ID = 0x100;
constexpr std::uint32_t TO_DEVICE_ID = 0x200;
constexpr int WAIT_MS = 1000;
constexpr int WARM_UP = 20;  // first samples left out: the relay threads may still be starting

struct Settings {
    std::string canwire;
    std::string interface = "vcan0";
    int samples = 400;
    int rate = 8000;  // frames/s each way
    double seconds = 3.0;
};

[[noreturn]] void Fail(const std::string& message, int status = 2) {
    std::fprintf(stderr, "canwire_bridge_bench: %s\n", message.c_str());
    std::exit(status);
}

Settings Parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) Fail(flag + " needs a value");
        const char* value = argv[++i];
        if (flag == "--canwire") s.canwire = value;
        else if (flag == "--interface") s.interface = value;
        else if (flag == "--samples") s.samples = std::max(WARM_UP + 10, std::atoi(value));
        else if (flag == "--rate") s.rate = std::max(1, std::atoi(value));
        else if (flag == "--seconds") s.seconds = std::max(0.1, std::atof(value));
        else Fail("unknown option " + flag);
    }
    if (s.canwire.empty()) Fail("--canwire PATH (the canwire tool) is required");
    return s;
}

double MicrosSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

std::array<std::uint8_t, CAN_PACKET_BYTES> Packet(std::uint32_t id, std::uint32_t sequence) {
    const CanFrame frame = DataFrame(id, sequence);
    std::array<std::uint8_t, CAN_PACKET_BYTES> bytes{};
    EncodeCanPacket(bytes.data(), 0, frame.id, frame.data, frame.length, 0);
    return bytes;
}

std::uint32_t SequenceOfWire(const canwire::internal::platform::CanWireFrame& frame) {
    return (std::uint32_t{frame.data[0]} << 24) | (std::uint32_t{frame.data[1]} << 16) |
           (std::uint32_t{frame.data[2]} << 8) | frame.data[3];
}

// Reads the library's stream on one device connection until `stop`: heartbeats are
// dropped, CAN frames with TO_DEVICE_ID are checked for order and counted.
struct DeviceDrain {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> outOfOrder{0};
    void Run(const Socket& socket, const std::atomic<bool>& stop) {
        PacketStream stream;
        std::uint32_t expected = 0;
        while (!stop.load()) {
            if (!socket.WaitReadable(50)) continue;
            std::size_t room = 0;
            std::uint8_t* space = stream.Space(room);
            const long n = socket.ReceiveNow(space, room);
            if (n < 0) return;
            stream.Commit(static_cast<std::size_t>(n));
            const std::uint8_t* packet = nullptr;
            std::size_t length = 0;
            while (stream.Next(packet, length)) {
                CanFrame frame{};
                std::uint32_t channel = 0;
                if (!DecodeCanPacket(packet, length, frame, channel) || frame.id != TO_DEVICE_ID) continue;
                if (SequenceOf(frame) != expected) outOfOrder.fetch_add(1);
                expected = SequenceOf(frame) + 1;
                frames.fetch_add(1);
            }
        }
    }
};

struct LatencyFigures {
    std::vector<double> direct;
    std::vector<double> bridged;
};

// One frame at a time after a random pause (0.05..5 ms, so that no wait is met at
// one phase only), written to both connections back to back in turns; each side's
// latency is from the write to its own connection to the frame in the host's hand.
bool MeasureLatency(const Settings& settings, const Socket& direct, const Socket& bridged, LibDevice& host,
                    canwire::internal::platform::CanSocket& reader, LatencyFigures& out) {
    const auto n = static_cast<std::size_t>(settings.samples);
    std::vector<std::atomic<std::int64_t>> sentDirect(n), sentBridged(n);
    std::vector<double> directUs(n, -1), bridgedUs(n, -1);
    std::atomic<int> gotDirect{-1}, gotBridged{-1};
    std::atomic<bool> failed{false};
    auto nanos = [](Clock::time_point t) { return t.time_since_epoch().count(); };
    {
        ScopedThread directHost([&] {
            for (std::size_t i = 0; i < n && !failed.load(); ++i) {
                CanFrame frame{};
                if (host.Receive(0, &frame, 1, WAIT_MS) != 1) continue;
                const auto now = nanos(Clock::now());
                const std::uint32_t seq = SequenceOf(frame);
                if (seq >= n) continue;
                directUs[seq] = static_cast<double>(now - sentDirect[seq].load()) / 1000.0;
                gotDirect.store(static_cast<int>(seq));
            }
        });
        ScopedThread bridgedHost([&] {
            canwire::internal::platform::CanRead reads[16];
            std::size_t done = 0;
            while (done < n && !failed.load()) {
                if (!reader.WaitReadable(WAIT_MS)) continue;
                const int got = reader.ReadNow(reads, 16);
                const auto now = nanos(Clock::now());
                for (int k = 0; k < got; ++k) {
                    if ((reads[k].frame.canId & canwire::internal::platform::CAN_ID_STANDARD_MASK) != LATENCY_ID) continue;
                    const std::uint32_t seq = SequenceOfWire(reads[k].frame);
                    if (seq >= n) continue;
                    bridgedUs[seq] = static_cast<double>(now - sentBridged[seq].load()) / 1000.0;
                    gotBridged.store(static_cast<int>(seq));
                    ++done;
                }
            }
        });
        std::mt19937 random(29);
        std::uniform_real_distribution<double> pauseUs(50.0, 5000.0);
        for (std::size_t i = 0; i < n && !failed.load(); ++i) {
            const auto giveUp = Clock::now() + std::chrono::seconds(5);
            const int previous = static_cast<int>(i) - 1;
            while ((gotDirect.load() < previous || gotBridged.load() < previous) && Clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (gotDirect.load() < previous || gotBridged.load() < previous) {
                std::fprintf(stderr, "latency: sample %zu did not arrive (direct %d, bridged %d)\n", i - 1,
                             gotDirect.load(), gotBridged.load());
                failed.store(true);
                break;
            }
            SleepUntilPrecise(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double, std::micro>(pauseUs(random))));
            const auto bytes = Packet(LATENCY_ID, static_cast<std::uint32_t>(i));
            const Socket* order[2] = {&direct, &bridged};
            if (i % 2 == 1) std::swap(order[0], order[1]);
            for (const Socket* socket : order) {
                auto& slot = socket == &direct ? sentDirect[i] : sentBridged[i];
                slot.store(nanos(Clock::now()));
                if (!socket->SendAll(bytes.data(), bytes.size())) failed.store(true);
            }
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(5);
        while ((gotDirect.load() + 1 < static_cast<int>(n) || gotBridged.load() + 1 < static_cast<int>(n)) &&
               !failed.load() && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        failed.store(true);  // ends both receivers
    }
    for (std::size_t i = WARM_UP; i < n; ++i) {
        if (directUs[i] >= 0) out.direct.push_back(directUs[i]);
        if (bridgedUs[i] >= 0) out.bridged.push_back(bridgedUs[i]);
    }
    return out.direct.size() == n - WARM_UP && out.bridged.size() == n - WARM_UP;
}

struct RateFigures {
    std::uint64_t sentToInterface = 0, gotOnInterface = 0, outOfOrderOnInterface = 0;
    std::uint64_t sentToDevice = 0, gotByDevice = 0, outOfOrderAtDevice = 0;
    double seconds = 0;
};

// Both ways at once for `seconds` at `rate` frames/s: the device writes to the
// bridge's connection, a second CAN socket writes on the interface; the reader and
// the device's drain check that everything came, in order.
void MeasureRate(const Settings& settings, const Socket& bridged, canwire::internal::platform::CanSocket& reader,
                 canwire::internal::platform::CanSocket& writer, DeviceDrain& drain, RateFigures& out) {
    const auto total = static_cast<std::uint32_t>(settings.rate * settings.seconds);
    const std::uint64_t drainedBefore = drain.frames.load();
    const std::uint64_t disorderBefore = drain.outOfOrder.load();
    std::atomic<std::uint64_t> got{0}, disorder{0};
    std::atomic<bool> stop{false};
    // Frames go out in 1 ms slices: rate/1000 per slice, as a bus delivers them.
    const std::uint32_t perSlice = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(settings.rate / 1000));
    const auto start = Clock::now();
    {
        ScopedThread onInterface([&] {
            canwire::internal::platform::CanRead reads[256];
            std::uint32_t expected = 0;
            while (!stop.load() && got.load() < total) {
                if (!reader.WaitReadable(50)) continue;
                const int n = reader.ReadNow(reads, 256);
                for (int k = 0; k < n; ++k) {
                    if ((reads[k].frame.canId & canwire::internal::platform::CAN_ID_STANDARD_MASK) != TO_INTERFACE_ID) continue;
                    const std::uint32_t seq = SequenceOfWire(reads[k].frame);
                    if (seq != expected) disorder.fetch_add(1);
                    expected = seq + 1;
                    got.fetch_add(1);
                }
            }
        });
        ScopedThread onBus([&] {
            for (std::uint32_t i = 0; i < total;) {
                SleepUntilPrecise(start + std::chrono::microseconds(1000ull * (i / perSlice)));
                for (std::uint32_t k = 0; k < perSlice && i < total; ++k, ++i) {
                    const CanFrame frame = DataFrame(TO_DEVICE_ID, i);
                    canwire::internal::platform::CanWireFrame wire;
                    wire.canId = TO_DEVICE_ID;
                    wire.length = 8;
                    std::memcpy(wire.data, frame.data, 8);
                    if (writer.Write(wire, 100)) ++out.sentToDevice;
                }
            }
        });
        std::vector<std::uint8_t> slice(CAN_PACKET_BYTES * perSlice);
        for (std::uint32_t i = 0; i < total;) {
            SleepUntilPrecise(start + std::chrono::microseconds(1000ull * (i / perSlice)));
            std::size_t bytes = 0;
            for (std::uint32_t k = 0; k < perSlice && i < total; ++k, ++i, bytes += CAN_PACKET_BYTES) {
                const CanFrame frame = DataFrame(TO_INTERFACE_ID, i);
                EncodeCanPacket(slice.data() + bytes, 0, frame.id, frame.data, frame.length, 0);
            }
            if (!bridged.SendAll(slice.data(), bytes)) break;
            out.sentToInterface += bytes / CAN_PACKET_BYTES;
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while ((got.load() < out.sentToInterface || drain.frames.load() - drainedBefore < total) &&
               Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.store(true);
    }
    out.seconds = MicrosSince(start, Clock::now()) / 1e6;
    out.gotOnInterface = got.load();
    out.outOfOrderOnInterface = disorder.load();
    out.gotByDevice = drain.frames.load() - drainedBefore;
    out.outOfOrderAtDevice = drain.outOfOrder.load() - disorderBefore;
}

int Run(const Settings& settings) {
    canwire::internal::platform::CanSocket reader, writer;
    std::string error;
    if (!reader.Open(settings.interface, error) || !writer.Open(settings.interface, error))
        Fail("needs a SocketCAN interface (scripts/bridge-bench.sh runs this in a VM that has one): " + error, 77);
    Socket directListener = Socket::ListenLoopback(0, 4);
    Socket bridgedListener = Socket::ListenLoopback(0, 4);
    if (!directListener.Valid() || !bridgedListener.Valid()) Fail("cannot listen on loopback", 1);

    ChildProcess bridge;
    const std::string bridgePort = std::to_string(bridgedListener.LocalPort());
    if (!bridge.Start({settings.canwire, "bridge", "--port", bridgePort, "can0=" + settings.interface}, ""))
        Fail("cannot start " + settings.canwire, 1);
    Socket bridged = AcceptLibrary(bridgedListener);
    LibDevice host;
    if (!host.StartClient(directListener.LocalPort(), 1)) Fail("the library did not connect", 1);
    Socket direct = AcceptLibrary(directListener);
    if (!bridged.Valid() || !direct.Valid()) Fail("a connection was not made", 1);

    std::atomic<bool> stopDrains{false};
    DeviceDrain directDrain, bridgedDrain;
    bool allMet = true;
    {
        ScopedThread drainDirect([&] { directDrain.Run(direct, stopDrains); });
        ScopedThread drainBridged([&] { bridgedDrain.Run(bridged, stopDrains); });
        // Give the bridge's relay threads a moment to start before the first sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        LatencyFigures latency;
        const bool whole = MeasureLatency(settings, direct, bridged, host, reader, latency);
        const double directMedian = Median(latency.direct);
        const double bridgedMedian = Median(latency.bridged);
        Table table("Latency: device write to the frame in a host's hand (µs), " +
                        std::to_string(latency.direct.size()) + " samples each, " + MachineSummary(),
                    {"host", "median", "p90", "p99"});
        table.Row({"VCI_Receive (direct)", Fixed(directMedian, 1), Fixed(Percentile(latency.direct, 0.9), 1),
                   Fixed(Percentile(latency.direct, 0.99), 1)});
        table.Row({"canwire bridge -> " + settings.interface + " (raw CAN socket)", Fixed(bridgedMedian, 1),
                   Fixed(Percentile(latency.bridged, 0.9), 1), Fixed(Percentile(latency.bridged, 0.99), 1)});
        const double ratio = directMedian > 0 ? bridgedMedian / directMedian : 0;
        const bool latencyMet = whole && ratio > 0 && ratio <= 2.0;
        table.Note("bridged median / direct median: " + Ratio(ratio) + " (goal: at most 2×) " + Verdict(latencyMet));
        if (!whole) table.Note("some samples did not arrive");
        table.Print();
        allMet = allMet && latencyMet;

        RateFigures rate;
        MeasureRate(settings, bridged, reader, writer, bridgedDrain, rate);
        Table rates("Both ways at once, " + std::to_string(settings.rate) + " frames/s each way for " +
                        Fixed(settings.seconds, 1) + " s",
                    {"direction", "sent", "received", "lost", "out of order"});
        rates.Row({"device -> " + settings.interface, std::to_string(rate.sentToInterface),
                   std::to_string(rate.gotOnInterface), std::to_string(rate.sentToInterface - rate.gotOnInterface),
                   std::to_string(rate.outOfOrderOnInterface)});
        rates.Row({settings.interface + " -> device", std::to_string(rate.sentToDevice), std::to_string(rate.gotByDevice),
                   std::to_string(rate.sentToDevice - std::min(rate.sentToDevice, rate.gotByDevice)),
                   std::to_string(rate.outOfOrderAtDevice)});
        const bool rateMet = rate.sentToInterface == rate.gotOnInterface && rate.outOfOrderOnInterface == 0 &&
                             rate.sentToDevice == rate.gotByDevice && rate.outOfOrderAtDevice == 0 &&
                             rate.sentToDevice > 0 && rate.sentToInterface > 0;
        rates.Note("no loss, in order, both ways: " + Verdict(rateMet) + " (" + Fixed(rate.seconds, 2) +
                   " s from the first frame to the last one received)");
        rates.Print();
        allMet = allMet && rateMet;
        stopDrains.store(true);
    }
    return allMet ? 0 : 1;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) { return bench::Run(bench::Parse(argc, argv)); }
