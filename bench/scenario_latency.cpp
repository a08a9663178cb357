// Delivery latency and request/response round trips: what a host feels when it
// waits for one frame. The simulated device (this program, on the accepted side of
// a loopback connection) sends one frame after a random pause; the host waits in
// VCI_Receive, or in a blocked recv() for the raw baseline. The pause is uniform
// over 0.05..10.05 ms, so a receive that polls is met at every phase of its poll.
// Threading: the host side runs on a thread of its own, the device side on the main
// thread (latency) or on an echo thread (round trips); sample slots are atomics.
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr std::uint32_t REQUEST_ID = 0x7E0;
constexpr std::uint32_t RESPONSE_ID = 0x7E8;
constexpr int RECEIVE_WAIT_MS = 1000;
constexpr auto ROUND_TRIP_TIME = std::chrono::milliseconds(500);

std::int64_t Nanos(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::array<std::uint8_t, CAN_PACKET_BYTES> Packet(std::uint32_t id, std::uint32_t sequence) {
    const CanFrame frame = DataFrame(id, sequence);
    std::array<std::uint8_t, CAN_PACKET_BYTES> bytes{};
    EncodeCanPacket(bytes.data(), 0, frame.id, frame.data, frame.length, 0);
    return bytes;
}

std::uint32_t SequenceOfPacket(const std::uint8_t* packet) {
    const std::uint8_t* d = PacketData(packet);
    return (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
}

// One round of `n` samples. `wait` blocks the host until it has the next frame and
// returns its sequence number (or -1 when nothing came); the device sends on `device`.
std::vector<double> LatencyRound(int n, const Socket& device, const std::function<long()>& wait, std::mt19937& random) {
    std::vector<std::atomic<std::int64_t>> sentAt(static_cast<std::size_t>(n));
    std::vector<double> latencies;
    std::atomic<int> received{0};
    std::atomic<bool> failed{false};
    {
        ScopedThread host([&] {
            for (int i = 0; i < n; ++i) {
                const long sequence = wait();
                const auto now = Nanos(Clock::now());
                if (sequence < 0 || sequence >= n) {
                    failed.store(true);
                    return;
                }
                latencies.push_back(static_cast<double>(now - sentAt[static_cast<std::size_t>(sequence)].load()) / 1000.0);
                received.store(i + 1);
            }
        });
        std::uniform_real_distribution<double> pauseUs(50.0, 10050.0);
        for (int i = 0; i < n && !failed.load(); ++i) {
            // The pause starts when the host has the previous frame, so it is waiting again.
            const auto giveUp = Clock::now() + std::chrono::seconds(3);
            while (received.load() < i && !failed.load() && Clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            if (received.load() < i) {
                failed.store(true);
                device.Shutdown();  // wakes a raw host blocked in recv()
                break;
            }
            std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(pauseUs(random)));
            const auto bytes = Packet(RESPONSE_ID, static_cast<std::uint32_t>(i));
            sentAt[static_cast<std::size_t>(i)].store(Nanos(Clock::now()));
            if (!device.SendAll(bytes.data(), bytes.size())) failed.store(true);
        }
    }
    if (failed.load()) std::printf("latency: a round lost its frames after %zu samples\n", latencies.size());
    return latencies;
}

std::vector<double> LibraryLatency(int n, std::mt19937& random) {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), 1)) return {};
    Socket peer = AcceptLibrary(listener);
    return LatencyRound(n, peer, [&]() -> long {
        CanFrame frame;
        for (int tries = 0; tries < 3; ++tries) {
            if (device.Receive(0, &frame, 1, RECEIVE_WAIT_MS) == 1) return SequenceOf(frame);
        }
        return -1;
    }, random);
}

std::vector<double> RawLatency(int n, std::mt19937& random) {
    Socket listener = Socket::ListenLoopback(0, 4);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    Socket peer = AcceptLibrary(listener);
    return LatencyRound(n, peer, [&]() -> long {
        std::uint8_t packet[CAN_PACKET_BYTES];
        if (!host.ReceiveExact(packet, sizeof packet)) return -1;
        return SequenceOfPacket(packet);
    }, random);
}

void WriteSamples(const std::string& path, const std::vector<double>& raw, const std::vector<double>& library) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::printf("latency: cannot write %s\n", path.c_str());
        return;
    }
    // Two gnuplot index blocks: 0 the raw baseline, 1 the library.
    std::fprintf(out, "# delivery latency samples, microseconds\n# index 0: raw blocked recv()\n");
    for (const double v : raw) std::fprintf(out, "%.2f\n", v);
    std::fprintf(out, "\n\n# index 1: VCI_Receive\n");
    for (const double v : library) std::fprintf(out, "%.2f\n", v);
    std::fclose(out);
}

// Device side of the round trips: answers every CAN packet with a response frame
// carrying the same sequence number, until the connection ends.
void Echo(const Socket& device) {
    PacketStream stream;
    for (;;) {
        std::size_t room = 0;
        std::uint8_t* space = stream.Space(room);
        const long n = device.Receive(space, room < READ_CHUNK ? room : READ_CHUNK);
        if (n <= 0) return;
        stream.Commit(static_cast<std::size_t>(n));
        const std::uint8_t* packet = nullptr;
        std::size_t length = 0;
        while (stream.Next(packet, length)) {
            if (packet[1] != TYPE_CAN || length != CAN_PACKET_BYTES) continue;
            const auto reply = Packet(RESPONSE_ID, SequenceOfPacket(packet));
            if (!device.SendAll(reply.data(), reply.size())) return;
        }
    }
}

// Round trips completed in ROUND_TRIP_TIME; `exchange(sequence)` sends one request
// and waits for its answer.
double RoundTripsPerSecond(const std::function<bool(std::uint32_t)>& exchange) {
    const auto start = Clock::now();
    std::uint32_t done = 0;
    while (Clock::now() - start < ROUND_TRIP_TIME) {
        if (!exchange(done)) break;
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double LibraryRoundTrips() {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), 1)) return 0.0;
    Socket peer = AcceptLibrary(listener);
    double rate = 0.0;
    {
        ScopedThread echo([&] { Echo(peer); });
        rate = RoundTripsPerSecond([&](std::uint32_t sequence) {
            const CanFrame request = DataFrame(REQUEST_ID, sequence);
            if (device.Transmit(0, &request, 1) != 1) return false;
            CanFrame answer;
            for (int tries = 0; tries < 3; ++tries) {
                if (device.Receive(0, &answer, 1, RECEIVE_WAIT_MS) == 1) return SequenceOf(answer) == sequence;
            }
            return false;
        });
        peer.Shutdown();
    }
    return rate;
}

double RawRoundTrips() {
    Socket listener = Socket::ListenLoopback(0, 4);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    host.SetNoDelay();
    Socket peer = AcceptLibrary(listener);
    double rate = 0.0;
    {
        ScopedThread echo([&] { Echo(peer); });
        rate = RoundTripsPerSecond([&](std::uint32_t sequence) {
            const auto request = Packet(REQUEST_ID, sequence);
            std::uint8_t answer[CAN_PACKET_BYTES];
            return host.SendAll(request.data(), request.size()) && host.ReceiveExact(answer, sizeof answer) &&
                   SequenceOfPacket(answer) == sequence;
        });
        peer.Shutdown();
    }
    return rate;
}

}  // namespace

void RunLatency(const Options& options, Goals& goals) {
    std::mt19937 random(11);
    std::vector<double> medians[2], p99s[2], pooled[2];
    Interleave(options.rounds, 2, [&](int, int variant) {
        const auto samples = variant == 0 ? RawLatency(options.latencySamples, random)
                                          : LibraryLatency(options.latencySamples, random);
        if (samples.empty()) return;
        medians[variant].push_back(Median(samples));
        p99s[variant].push_back(Percentile(samples, 0.99));
        pooled[variant].insert(pooled[variant].end(), samples.begin(), samples.end());
    });
    const double raw = Median(medians[0]);
    const double library = Median(medians[1]);
    Table table("Delivery latency of one frame into a waiting receive (µs)",
                {"receiver", "median", "p99", "samples"});
    table.Row({"raw blocked recv()", Fixed(raw, 1), Fixed(Median(p99s[0]), 1), std::to_string(pooled[0].size())});
    table.Row({"VCI_Receive, wait 1000 ms", Fixed(library, 1), Fixed(Median(p99s[1]), 1), std::to_string(pooled[1].size())});
    table.Note("VCI_Receive median: " + Ratio(library / raw) + " the raw recv(); medians and p99 are medians over " +
               std::to_string(options.rounds) + " interleaved rounds; the device pauses 0.05-10.05 ms (uniform) before each frame.");
    table.Print();
    goals.push_back({"delivery latency, median vs blocked recv()", Ratio(library / raw), "≤ 1.5×", library <= 1.5 * raw});
    if (!options.samplesFile.empty()) WriteSamples(options.samplesFile, pooled[0], pooled[1]);
}

void RunRoundTrips(const Options& options, Goals&) {
    std::vector<double> rates[2];
    Interleave(options.rounds, 2, [&](int, int variant) {
        rates[variant].push_back(variant == 0 ? RawRoundTrips() : LibraryRoundTrips());
    });
    const double raw = Median(rates[0]);
    const double library = Median(rates[1]);
    Table table("Request/response round trips per second (one frame each way)", {"host", "round trips/s", "time per trip (µs)"});
    table.Row({"raw socket: send(), blocked recv()", Fixed(raw, 0), Fixed(1e6 / raw, 1)});
    table.Row({"VCI_Transmit + VCI_Receive (wait 1000 ms)", Fixed(library, 0), Fixed(library > 0 ? 1e6 / library : 0, 1)});
    table.Note("The library is " + Ratio(library > 0 ? raw / library : 0) + " slower than the raw socket (median of " +
               std::to_string(options.rounds) + " interleaved rounds of 0.5 s).");
    table.Print();
}

}  // namespace bench
