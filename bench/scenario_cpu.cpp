// CPU the host process spends to receive a steady load, as a share of one core:
// - client mode, one 4-channel device whose four channels run full at 1 Mbit/s
//   (8-byte frames, 111 bits: 9009 frames/s each, 36036 in all, one connection);
// - server mode, 64 devices connected, each sending 1000 frames/s (64000 in all);
// - server mode, the same 64 devices connected and silent;
// and at scale (RunScale): server mode with 64, 256 and 1,024 devices × 100 and
// 1,000 frames/s, client mode with 1, 16, 64 and 256 devices × 100 frames/s (raw
// baseline: one epoll thread over every connection); and
// (RunClients) client mode with 256 devices × 4 channels × 100 frames/s each
// against one raw epoll thread over as many connections, with no consumers, the
// frames counted in the queues afterwards, and the process's threads.
// One host thread per channel waits in VCI_Receive (100 frames, 50 ms), as a host
// would; the raw baselines (a blocked recv() in client mode, an epoll loop in server
// mode, each with the plain parser and mutex queues) have the same consumers. The
// figure is the process's CPU time over the interval less what the simulated
// devices' thread and the main thread used.
// Threading: the devices are paced by one thread, the consumers by one thread per
// channel; counters are atomics.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "bench/plain_receiver.h"
#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr std::uint32_t CHANNELS = 4;
constexpr std::uint32_t TAKE_COUNT = 100;
constexpr int TAKE_WAIT_MS = 50;
constexpr double FULL_CHANNEL_RATE = 1e6 / 111.0;   // 8-byte frames at 1 Mbit/s
constexpr double DEVICE_RATE = 1000.0;               // server mode, per device
constexpr std::size_t SERVER_DEVICES = 64;
constexpr auto WARM_UP = std::chrono::milliseconds(300);
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);

// Host threads that take frames until stopped, counting what they take: thread
// `index` calls take(index, turn, buffer) with turn 0, 1, 2, ... (a thread per
// channel ignores the turn; a thread per device takes from channel turn % CHANNELS).
class Consumers {
public:
    using Take = std::function<std::size_t(std::size_t index, std::uint32_t turn, CanFrame* out)>;
    Consumers(std::size_t count, Take take_) : take(std::move(take_)) {
        for (std::size_t i = 0; i < count; ++i) threads.push_back(std::make_unique<ScopedThread>([this, i] { Run(i); }));
    }
    ~Consumers() { Stop(); }
    void Stop() {
        stop.store(true);
        threads.clear();
    }
    std::size_t Taken() const { return taken.load(); }
    // CPU seconds of the consumer threads so far (while they run).
    double CpuSeconds() {
        double sum = 0.0;
        for (auto& t : threads) sum += ThreadCpuSeconds(t->Get());
        return sum;
    }

private:
    void Run(std::size_t index) {
        std::vector<CanFrame> buffer(TAKE_COUNT);
        for (std::uint32_t turn = 0; !stop.load(); ++turn) taken.fetch_add(take(index, turn, buffer.data()));
    }
    Take take;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> taken{0};
    std::vector<std::unique_ptr<ScopedThread>> threads;  // last: started after the rest exists
};

// A consumer thread per channel, each taking from its own channel.
Consumers PerChannel(std::function<std::size_t(std::uint32_t channel, CanFrame* out)> take) {
    return Consumers(CHANNELS, [take](std::size_t channel, std::uint32_t, CanFrame* out) {
        return take(static_cast<std::uint32_t>(channel), out);
    });
}

// Sends, every millisecond, what is due on each socket: `rate` frames/s per socket,
// on the channels in turn. Runs until stopped; counts what it sent.
class Pacer {
public:
    Pacer(const std::vector<const Socket*>& sockets_, double rate_)
        : sockets(sockets_), rate(rate_), thread([this] { Run(); }) {}
    ~Pacer() { Stop(); }
    void Stop() {
        stop.store(true);
        if (thread.Get().joinable()) thread.Get().join();
    }
    double CpuSeconds() { return ThreadCpuSeconds(thread.Get()); }
    std::size_t Sent() const { return sent.load(); }

private:
    void Run() {
        const auto start = Clock::now();
        std::vector<std::uint8_t> bytes;
        std::uint64_t perSocket = 0;  // frames sent on each socket so far
        std::uint32_t sequence = 0;
        for (auto tick = start; !stop.load();) {
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = static_cast<std::uint64_t>(elapsed * rate);
            if (due <= perSocket) continue;
            const std::uint64_t n = due - perSocket;
            perSocket = due;
            for (std::size_t s = 0; s < sockets.size(); ++s) {
                bytes.resize(n * CAN_PACKET_BYTES);
                for (std::uint64_t i = 0; i < n; ++i) {
                    const auto channel = static_cast<std::uint32_t>((s + i + perSocket) % CHANNELS);
                    const CanFrame frame = DataFrame(0x200 + channel, sequence++);
                    EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, channel, frame.id, frame.data, frame.length, 0);
                }
                if (sockets[s]->SendAll(bytes.data(), bytes.size())) sent.fetch_add(n);
            }
        }
    }
    const std::vector<const Socket*> sockets;
    const double rate;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    ScopedThread thread;
};

struct Load {
    double percentOfCore = 0.0;
    double receivePercent = 0.0;  // the same less the consumer threads: the receive side alone
    std::size_t lost = 0;
};

// Measures the process over `seconds` with the devices paced by `pacer` (or none:
// idle), less the pacer's and this thread's own CPU; then lets the consumers drain.
Load Measure(double seconds, Pacer* pacer, Consumers& consumers) {
    std::this_thread::sleep_for(WARM_UP);
    const double process0 = ProcessCpuSeconds();
    const double main0 = ThreadCpuSeconds();
    const double pacer0 = pacer ? pacer->CpuSeconds() : 0.0;
    const double consumers0 = consumers.CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = (ProcessCpuSeconds() - process0) - (ThreadCpuSeconds() - main0) -
                        (pacer ? pacer->CpuSeconds() - pacer0 : 0.0);
    Load load;
    load.percentOfCore = 100.0 * used / wall;
    load.receivePercent = 100.0 * (used - (consumers.CpuSeconds() - consumers0)) / wall;
    if (pacer) {
        pacer->Stop();
        const auto giveUp = Clock::now() + DRAIN_LIMIT;
        while (consumers.Taken() < pacer->Sent() && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        load.lost = pacer->Sent() - std::min(pacer->Sent(), consumers.Taken());
    }
    consumers.Stop();
    return load;
}

Load LibraryClient(double seconds) {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), CHANNELS)) return {};
    Socket peer = AcceptLibrary(listener);
    Consumers consumers = PerChannel([&](std::uint32_t c, CanFrame* out) { return device.Receive(c, out, TAKE_COUNT, TAKE_WAIT_MS); });
    Pacer pacer({&peer}, FULL_CHANNEL_RATE * CHANNELS);
    return Measure(seconds, &pacer, consumers);
}

Load RawClient(double seconds) {
    Socket listener = Socket::ListenLoopback(0, 4);
    auto queues = MakeQueues(CHANNELS);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    Socket peer = AcceptLibrary(listener);
    BlockingReceiver receiver(std::move(host), queues);
    Consumers consumers = PerChannel([&](std::uint32_t c, CanFrame* out) { return queues[c]->Take(out, TAKE_COUNT, TAKE_WAIT_MS); });
    Pacer pacer({&peer}, FULL_CHANNEL_RATE * CHANNELS);
    Load load = Measure(seconds, &pacer, consumers);
    for (auto& queue : queues) queue->Stop();
    return load;
}

// `count` device connections to `port`, each sending without delay.
std::vector<Socket> ConnectDevices(std::uint16_t port, std::size_t count) {
    std::vector<Socket> devices;
    for (std::size_t i = 0; i < count; ++i) {
        Socket device = Socket::ConnectLoopback(port);
        if (!device.Valid()) break;
        device.SetNoDelay();
        devices.push_back(std::move(device));
    }
    return devices;
}

bool WaitFor(const std::function<bool()>& condition) {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<const Socket*> Pointers(const std::vector<Socket>& sockets) {
    std::vector<const Socket*> pointers;
    for (const Socket& s : sockets) pointers.push_back(&s);
    return pointers;
}

Load LibraryServer(double seconds, bool idle, std::size_t count = SERVER_DEVICES, double rate = DEVICE_RATE) {
    const std::uint16_t port = FreeLoopbackPort();
    LibDevice device;
    if (!device.StartServer(port, CHANNELS)) {
        std::printf("cpu: the library could not listen on port %u\n", port);
        return {};
    }
    const auto devices = ConnectDevices(port, count);
    if (devices.size() != count || !WaitFor([&] { return device.PeerCount() == count; })) {
        std::printf("cpu: only %u of %zu devices connected to the library\n", device.PeerCount(), count);
        return {};
    }
    Consumers consumers = PerChannel([&](std::uint32_t c, CanFrame* out) { return device.Receive(c, out, TAKE_COUNT, TAKE_WAIT_MS); });
    if (idle) return Measure(seconds, nullptr, consumers);
    Pacer pacer(Pointers(devices), rate);
    return Measure(seconds, &pacer, consumers);
}

Load RawServer(double seconds, bool idle, std::size_t count = SERVER_DEVICES, double rate = DEVICE_RATE) {
    Socket listener = Socket::ListenLoopback(0, 100);
    const std::uint16_t port = listener.LocalPort();
    auto queues = MakeQueues(CHANNELS);
    EpollReceiver receiver(std::move(listener), queues);
    const auto devices = ConnectDevices(port, count);
    if (devices.size() != count || !WaitFor([&] { return receiver.Connections() == count; })) return {};
    Load load;
    {
        Consumers consumers = PerChannel([&](std::uint32_t c, CanFrame* out) { return queues[c]->Take(out, TAKE_COUNT, TAKE_WAIT_MS); });
        if (idle) {
            load = Measure(seconds, nullptr, consumers);
        } else {
            Pacer pacer(Pointers(devices), rate);
            load = Measure(seconds, &pacer, consumers);
        }
    }
    return load;
}

// Client mode at scale: `count` library devices, each its own connection to a
// device sending `rate` frames/s, one host thread per device taking from its four
// channels in turn (VCI_Receive, 100 frames, 10 ms). The raw baseline: one epoll
// thread over every connection (as the library's client mode has one thread for
// all of them), the plain parser and mutex queues of each device's own, the same
// consumers.
constexpr int CLIENT_TAKE_WAIT_MS = 10;
constexpr std::size_t CLIENT_QUEUE_FRAMES = 1u << 14;  // far above what 100 frames/s leaves queued

Load LibraryClients(double seconds, std::size_t count, double rate) {
    Socket listener = Socket::ListenLoopback(0, 128);
    std::vector<std::unique_ptr<LibDevice>> hosts;
    std::vector<Socket> peers;
    for (std::size_t d = 0; d < count; ++d) {
        hosts.push_back(std::make_unique<LibDevice>());
        if (!hosts.back()->StartClient(listener.LocalPort(), CHANNELS)) return {};
        peers.push_back(AcceptLibrary(listener));
        if (!peers.back().Valid()) return {};
    }
    Consumers consumers(count, [&](std::size_t d, std::uint32_t turn, CanFrame* out) {
        return hosts[d]->Receive(turn % CHANNELS, out, TAKE_COUNT, CLIENT_TAKE_WAIT_MS);
    });
    Pacer pacer(Pointers(peers), rate);
    return Measure(seconds, &pacer, consumers);
}

Load RawClients(double seconds, std::size_t count, double rate) {
    Socket listener = Socket::ListenLoopback(0, 512);
    const std::uint16_t port = listener.LocalPort();
    std::vector<EpollReceiver::Queues> queues(count);
    for (auto& device : queues) device = MakeQueues(CHANNELS, CLIENT_QUEUE_FRAMES);
    Load load;
    {
        EpollReceiver receiver(std::move(listener), queues);
        const auto devices = ConnectDevices(port, count);
        if (devices.size() != count || !WaitFor([&] { return receiver.Connections() == count; })) return {};
        {
            Consumers consumers(count, [&](std::size_t d, std::uint32_t turn, CanFrame* out) {
                return queues[d][turn % CHANNELS]->Take(out, TAKE_COUNT, CLIENT_TAKE_WAIT_MS);
            });
            Pacer pacer(Pointers(devices), rate);
            load = Measure(seconds, &pacer, consumers);
        }
    }
    for (auto& device : queues) {
        for (auto& queue : device) queue->Stop();
    }
    return load;
}

// Client mode, many devices, nobody taking frames while the CPU is measured (the
// queues hold far more than the interval brings): the receive side alone. After
// the pacer stops, what the queues hold is counted; `threads` is the process's
// count while the devices run.
struct ClientsLoad {
    Load load;
    std::size_t threads = 0;
};
constexpr std::size_t MANY_CLIENTS = 256;
constexpr double CLIENT_CHANNEL_RATE = 100.0;  // frames/s on each channel of each device

// Measures `seconds` of the paced devices, then waits (bounded) until `received()`
// reaches what was sent.
Load MeasureQuiet(double seconds, Pacer& pacer, const std::function<std::size_t()>& received) {
    std::this_thread::sleep_for(WARM_UP);
    const double process0 = ProcessCpuSeconds();
    const double main0 = ThreadCpuSeconds();
    const double pacer0 = pacer.CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = (ProcessCpuSeconds() - process0) - (ThreadCpuSeconds() - main0) - (pacer.CpuSeconds() - pacer0);
    pacer.Stop();
    Load load;
    load.percentOfCore = 100.0 * used / wall;
    load.receivePercent = load.percentOfCore;
    std::size_t got = 0;
    const auto giveUp = Clock::now() + DRAIN_LIMIT;
    while ((got = received()) < pacer.Sent() && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    load.lost = pacer.Sent() - std::min(pacer.Sent(), got);
    return load;
}

ClientsLoad LibraryManyClients(double seconds) {
    Socket listener = Socket::ListenLoopback(0, 512);
    std::vector<std::unique_ptr<LibDevice>> hosts;
    std::vector<Socket> peers;
    for (std::size_t d = 0; d < MANY_CLIENTS; ++d) {
        hosts.push_back(std::make_unique<LibDevice>());
        if (!hosts.back()->StartClient(listener.LocalPort(), CHANNELS)) return {};
        peers.push_back(AcceptLibrary(listener));
        if (!peers.back().Valid()) return {};
    }
    ClientsLoad result;
    result.threads = ProcessThreads();
    Pacer pacer(Pointers(peers), CLIENT_CHANNEL_RATE * CHANNELS);
    result.load = MeasureQuiet(seconds, pacer, [&] {
        std::size_t held = 0;
        for (auto& host : hosts) {
            for (std::uint32_t c = 0; c < CHANNELS; ++c) held += VCI_GetReceiveNum(host->type, host->index, c);
        }
        return held;
    });
    // The listener first: a device that loses its peer then pauses (refused)
    // instead of connecting into a backlog nobody accepts, and its close is prompt.
    listener = Socket();
    peers.clear();
    return result;
}

ClientsLoad RawManyClients(double seconds) {
    Socket listener = Socket::ListenLoopback(0, 512);
    const std::uint16_t port = listener.LocalPort();
    auto queues = MakeQueues(CHANNELS);
    ClientsLoad result;
    {
        EpollReceiver receiver(std::move(listener), queues);
        const auto devices = ConnectDevices(port, MANY_CLIENTS);
        if (devices.size() != MANY_CLIENTS || !WaitFor([&] { return receiver.Connections() == MANY_CLIENTS; })) return {};
        result.threads = ProcessThreads();
        Pacer pacer(Pointers(devices), CLIENT_CHANNEL_RATE * CHANNELS);
        std::size_t taken = 0;
        std::vector<CanFrame> out(4096);
        result.load = MeasureQuiet(seconds, pacer, [&] {
            for (auto& queue : queues) {
                while (const std::size_t n = queue->Take(out.data(), out.size(), 0)) taken += n;
            }
            return taken;
        });
    }
    for (auto& queue : queues) queue->Stop();
    return result;
}

struct Figures {
    std::vector<double> percent;
    std::vector<double> receive;
    std::size_t lost = 0;
    void Add(const Load& load) {
        percent.push_back(load.percentOfCore);
        receive.push_back(load.receivePercent);
        lost += load.lost;
    }
};

}  // namespace

void RunCpu(const Options& options, Goals& goals) {
    // Variants: client raw / library, server raw / library, idle raw / library.
    Figures figures[6];
    const double seconds = options.cpuSeconds;
    Interleave(options.slowRounds, 6, [&](int, int variant) {
        switch (variant) {
            case 0: figures[0].Add(RawClient(seconds)); break;
            case 1: figures[1].Add(LibraryClient(seconds)); break;
            case 2: figures[2].Add(RawServer(seconds, false)); break;
            case 3: figures[3].Add(LibraryServer(seconds, false)); break;
            case 4: figures[4].Add(RawServer(seconds, true)); break;
            default: figures[5].Add(LibraryServer(seconds, true)); break;
        }
    });
    double median[6];
    for (int v = 0; v < 6; ++v) median[v] = Median(figures[v].percent);
    Table table("CPU of the host process (% of one core)",
                {"load", "raw baseline", "canwire", "canwire / raw", "lost (raw / canwire)"});
    auto row = [&](const char* name, int raw) {
        table.Row({name, Fixed(median[raw], 2), Fixed(median[raw + 1], 2),
                   median[raw] > 0 ? Ratio(median[raw + 1] / median[raw]) : "-",
                   std::to_string(figures[raw].lost) + " / " + std::to_string(figures[raw + 1].lost)});
    };
    row("client mode, 4 channels full at 1 Mbit/s (36036 frames/s)", 0);
    row("server mode, 64 devices × 1000 frames/s", 2);
    row("server mode, 64 devices connected, idle", 4);
    table.Note("Raw baselines: a blocked recv() (client) or an epoll loop (server), the plain parser and mutex queues. "
               "Each channel has a host thread waiting for 100 frames with a 50 ms wait. Medians of " +
               std::to_string(options.slowRounds) + " interleaved rounds of " + Fixed(seconds, 1) + " s.");
    table.Print();
    const double server = median[3] / median[2];
    goals.push_back({"server 64 × 1000 frames/s, CPU vs epoll receiver", Ratio(server) + ", lost " + std::to_string(figures[3].lost),
                     "≤ 1.3×, nothing lost", server <= 1.3 && figures[3].lost == 0});
    goals.push_back({"server idle with 64 devices, CPU", Fixed(median[5], 2) + " %", "≤ 0.6 %", median[5] <= 0.6});
}

void RunScale(const Options& options, Goals& goals) {
    // Server mode: N devices × rate, library against the epoll receiver; then
    // client mode: M library devices against one epoll thread over M connections.
    struct Point {
        bool server;
        std::size_t count;
        double rate;
    };
    std::vector<Point> points;
    for (const std::size_t n : {std::size_t{64}, std::size_t{256}, std::size_t{1024}}) {
        for (const double rate : {100.0, 1000.0}) points.push_back({true, n, rate});
    }
    for (const std::size_t m : {std::size_t{1}, std::size_t{16}, std::size_t{64}, std::size_t{256}}) points.push_back({false, m, 100.0});
    const double seconds = options.cpuSeconds;
    std::vector<Figures> figures(points.size() * 2);  // raw, library per point
    Interleave(options.slowRounds, static_cast<int>(figures.size()), [&](int, int v) {
        const Point& p = points[static_cast<std::size_t>(v) / 2];
        const bool library = v % 2 == 1;
        Load load;
        if (p.server) {
            load = library ? LibraryServer(seconds, false, p.count, p.rate) : RawServer(seconds, false, p.count, p.rate);
        } else {
            load = library ? LibraryClients(seconds, p.count, p.rate) : RawClients(seconds, p.count, p.rate);
        }
        figures[static_cast<std::size_t>(v)].Add(load);
    });
    Table table("CPU at scale (% of one core)",
                {"load", "frames/s in all", "receive side: raw", "canwire", "canwire / raw",
                 "with consumers: raw", "canwire", "canwire / raw", "lost (raw / canwire)"});
    if (!options.plotFile.empty()) {
        if (std::FILE* out = std::fopen(options.plotFile.c_str(), "w")) {
            // One index block per rate (100, then 1000 frames/s), for gnuplot's lines.
            std::fprintf(out, "# devices rate raw_percent canwire_percent (server mode, medians)\n");
            for (const double rate : {100.0, 1000.0}) {
                if (rate != 100.0) std::fprintf(out, "\n\n");
                for (std::size_t i = 0; i < points.size(); ++i) {
                    if (!points[i].server || points[i].rate != rate) continue;
                    std::fprintf(out, "%zu %.0f %.3f %.3f\n", points[i].count, points[i].rate,
                                 Median(figures[2 * i].receive), Median(figures[2 * i + 1].receive));
                }
            }
            std::fclose(out);
        }
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        const double raw = Median(figures[2 * i].receive);
        const double lib = Median(figures[2 * i + 1].receive);
        const double rawAll = Median(figures[2 * i].percent);
        const double libAll = Median(figures[2 * i + 1].percent);
        const std::string name = std::string(p.server ? "server mode, " : "client mode, ") + std::to_string(p.count) +
                                 " devices × " + Fixed(p.rate, 0) + " frames/s";
        table.Row({name, Fixed(static_cast<double>(p.count) * p.rate, 0), Fixed(raw, 2), Fixed(lib, 2),
                   raw > 0 ? Ratio(lib / raw) : "-", Fixed(rawAll, 2), Fixed(libAll, 2),
                   rawAll > 0 ? Ratio(libAll / rawAll) : "-",
                   std::to_string(figures[2 * i].lost) + " / " + std::to_string(figures[2 * i + 1].lost)});
        if (p.server && p.rate == 100.0) {
            const double ratio = raw > 0 ? lib / raw : 0.0;
            goals.push_back({"server " + std::to_string(p.count) + " × 100 frames/s, receive-side CPU vs epoll receiver",
                             Ratio(ratio) + ", lost " + std::to_string(figures[2 * i + 1].lost), "≤ 1.1×, nothing lost",
                             raw > 0 && ratio <= 1.1 && figures[2 * i + 1].lost == 0});
        }
    }
    table.Note("\"With consumers\": the process's CPU less the pacing thread's and the main thread's, so the "
               "receive thread(s) and the consumers (server: one thread per channel, 100 frames, 50 ms; client: one "
               "per device taking its channels in turn, 100 frames, 10 ms). \"Receive side\": the same less the "
               "consumer threads, so the receive thread(s) alone (and the library's accept and heartbeat threads). "
               "Medians of " + std::to_string(options.slowRounds) + " interleaved rounds of " + Fixed(seconds, 1) + " s.");
    table.Print();
}

}  // namespace bench

namespace bench {

void RunClients(const Options& options, Goals& goals) {
    std::vector<double> raw, library;
    std::size_t rawLost = 0, libraryLost = 0, rawThreads = 0, libraryThreads = 0;
    Interleave(options.slowRounds, 2, [&](int, int variant) {
        const ClientsLoad got = variant == 0 ? RawManyClients(options.cpuSeconds) : LibraryManyClients(options.cpuSeconds);
        (variant == 0 ? raw : library).push_back(got.load.percentOfCore);
        (variant == 0 ? rawLost : libraryLost) += got.load.lost;
        (variant == 0 ? rawThreads : libraryThreads) = got.threads;
    });
    const double r = Median(raw);
    const double l = Median(library);
    const std::string load = std::to_string(MANY_CLIENTS) + " devices × " + std::to_string(CHANNELS) + " channels × " +
                             Fixed(CLIENT_CHANNEL_RATE, 0) + " frames/s";
    Table table("Client mode, many devices: CPU of the receive side (% of one core)",
                {"load", "raw epoll thread", "canwire", "canwire / raw", "lost (raw / canwire)", "threads (raw / canwire)"});
    table.Row({load, Fixed(r, 2), Fixed(l, 2), r > 0 ? Ratio(l / r) : "-", std::to_string(rawLost) + " / " + std::to_string(libraryLost),
               std::to_string(rawThreads) + " / " + std::to_string(libraryThreads)});
    table.Note("Raw baseline: one epoll thread over as many connections, the plain parser and mutex queues. Nobody takes "
               "frames while the CPU is measured; the queues are counted after the pacer stops. The process's CPU less the "
               "pacing and main threads, medians of " + std::to_string(options.slowRounds) + " interleaved rounds of " +
               Fixed(options.cpuSeconds, 1) + " s; threads counted while the devices run.");
    table.Print();
    goals.push_back({"client " + load + ", receive CPU vs one epoll thread", (r > 0 ? Ratio(l / r) : "-") + ", lost " +
                     std::to_string(libraryLost) + ", " + std::to_string(libraryThreads) + " threads",
                     "≤ 1.1×, nothing lost", r > 0 && l / r <= 1.1 && libraryLost == 0});
}

}  // namespace bench
