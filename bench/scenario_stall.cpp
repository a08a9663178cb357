// A server-mode host whose one device of two stops reading: the host transmits
// 100 frames every millisecond (100,000 frames/s, so that the silent device's
// kernel buffers fill within seconds on loopback, as a partition fills them on a
// network) for the interval. The figures: the longest VCI_Transmit, the longest
// pause in the stream the reading device receives, and the process's CPU less
// that device's reading thread. Raw baseline: the same host loop writing with
// send() to the reading device alone (the best any fan-out could do).
// Threading: the reading device counts on a thread of its own; the host loop
// runs on the main thread; the figures the reader keeps are atomics.
#include <atomic>
#include <cstdio>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr std::uint32_t FRAMES_PER_CALL = 100;
constexpr double STALL_SECONDS = 8.0;

struct StallOutcome {
    double longestCallMs = 0;
    double longestGapMs = 0;
    double percentOfCore = 0;
    std::size_t received = 0;
};

// Reads the reading device's socket and keeps the longest time without a byte.
class GapReader {
public:
    explicit GapReader(const Socket& socket_) : socket(socket_), thread([this] { Run(); }) {}
    ~GapReader() { Stop(); }
    void Stop() {
        stop.store(true);
        socket.Shutdown();
        if (thread.Get().joinable()) thread.Get().join();
    }
    double LongestGapMs() const { return static_cast<double>(gapUs.load()) / 1000.0; }
    std::size_t Bytes() const { return bytes.load(); }
    double CpuSeconds() { return ThreadCpuSeconds(thread.Get()); }

private:
    void Run() {
        std::vector<std::uint8_t> buffer(64 * 1024);
        auto last = Clock::now();
        bool first = true;
        while (!stop.load()) {
            const long n = socket.Receive(buffer.data(), buffer.size());
            if (n <= 0) return;
            const auto now = Clock::now();
            if (!first) {
                const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
                if (gap > gapUs.load()) gapUs.store(gap);
            }
            first = false;
            last = now;
            bytes.fetch_add(static_cast<std::size_t>(n));
        }
    }
    const Socket& socket;
    std::atomic<bool> stop{false};
    std::atomic<long long> gapUs{0};
    std::atomic<std::size_t> bytes{0};
    ScopedThread thread;
};

// Calls `send` every millisecond for `seconds`; the longest call.
double HostLoop(double seconds, const std::function<void()>& send) {
    const auto start = Clock::now();
    double longest = 0;
    for (int tick = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++tick) {
        const auto call = Clock::now();
        send();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - call).count());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick + 1));
    }
    return longest;
}

StallOutcome Run(const std::function<double()>& host, GapReader& reader) {
    StallOutcome outcome;
    const double process0 = ProcessCpuSeconds();
    const double reader0 = reader.CpuSeconds();
    const auto start = Clock::now();
    outcome.longestCallMs = host();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.percentOfCore = 100.0 * ((ProcessCpuSeconds() - process0) - (reader.CpuSeconds() - reader0)) / wall;
    outcome.longestGapMs = reader.LongestGapMs();
    outcome.received = reader.Bytes() / CAN_PACKET_BYTES;
    return outcome;
}

std::vector<CanFrame> Frames() {
    std::vector<CanFrame> frames(FRAMES_PER_CALL);
    for (std::uint32_t i = 0; i < FRAMES_PER_CALL; ++i) frames[i] = DataFrame(0x321, i);
    return frames;
}

StallOutcome LibraryStall(double seconds) {
    const std::uint16_t port = FreeLoopbackPort();
    LibDevice device(CANWIRE_DEVICE_TYPE_2CH);
    if (!device.StartServer(port, 1)) return {};
    Socket silent = Socket::ConnectLoopback(port);  // never read
    Socket reading = Socket::ConnectLoopback(port);
    const auto giveUp = Clock::now() + std::chrono::seconds(3);
    while (device.PeerCount() < 2 && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (device.PeerCount() < 2) return {};
    GapReader reader(reading);
    const auto frames = Frames();
    return Run([&] { return HostLoop(seconds, [&] { device.Transmit(0, frames.data(), FRAMES_PER_CALL); }); }, reader);
}

StallOutcome RawStall(double seconds) {
    Socket listener = Socket::ListenLoopback(0, 4);
    Socket device = Socket::ConnectLoopback(listener.LocalPort());
    Socket host = AcceptLibrary(listener);
    host.SetNoDelay();
    GapReader reader(device);
    const auto frames = Frames();
    std::vector<std::uint8_t> bytes(FRAMES_PER_CALL * CAN_PACKET_BYTES);
    return Run([&] {
        return HostLoop(seconds, [&] {
            for (std::uint32_t i = 0; i < FRAMES_PER_CALL; ++i) {
                EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, frames[i].id, frames[i].data, frames[i].length, 0);
            }
            host.SendAll(bytes.data(), bytes.size());
        });
    }, reader);
}

}  // namespace

void RunStall(const Options& options, Goals& goals) {
    std::vector<double> calls[2], gaps[2], cpu[2];
    Interleave(options.slowRounds, 2, [&](int, int v) {
        const StallOutcome o = v == 0 ? RawStall(STALL_SECONDS) : LibraryStall(STALL_SECONDS);
        calls[v].push_back(o.longestCallMs);
        gaps[v].push_back(o.longestGapMs);
        cpu[v].push_back(o.percentOfCore);
    });
    Table table("Server mode, one of two devices stops reading, 100,000 frames/s transmitted",
                {"host", "longest call (ms)", "longest pause of the reading device (ms)", "CPU (% of a core)"});
    table.Row({"raw send() to the reading device only", Fixed(Median(calls[0]), 1), Fixed(Median(gaps[0]), 1), Fixed(Median(cpu[0]), 1)});
    table.Row({"VCI_Transmit to both", Fixed(Median(calls[1]), 1), Fixed(Median(gaps[1]), 1), Fixed(Median(cpu[1]), 1)});
    table.Note("Medians of " + std::to_string(options.slowRounds) + " interleaved rounds of " + Fixed(STALL_SECONDS, 0) +
               " s; a call of 100 frames every millisecond. The silent device's buffers fill within seconds; the "
               "library gives it up once its send buffer has made no progress for 5 s.");
    table.Print();
    const double call = Median(calls[1]);
    const double gap = Median(gaps[1]);
    goals.push_back({"server, a silent device: longest VCI_Transmit", Fixed(call, 1) + " ms", "≤ 100 ms", call <= 100.0});
    goals.push_back({"server, a silent device: longest pause of the other", Fixed(gap, 1) + " ms", "≤ 100 ms", gap <= 100.0});
}

}  // namespace bench
