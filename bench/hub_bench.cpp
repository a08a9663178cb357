// canwire_hub_bench: what `canwire hub` costs a host, each figure beside the direct
// connection measured in the same run (rounds interleaved, medians reported):
//   latency     a frame's round trip host -> device (echo) -> host, through the
//               hub and direct; goal: at most 1.5x the direct median (read as the
//               whole round trip, and as the time the hub adds to it)
//   throughput  frames a second a host takes from a device that floods, and sends
//               to a device, through the hub and direct; goal: at least 0.9 of direct
//   fanout      N = 1, 8, 16, 32 clients each take a 10,000 frames/s stream; goals:
//               none lost at 32, and the hub's CPU a second growing linearly with N
// The hub runs in this process (its own threads); the devices are the simulated
// device's connections; the fan-out clients are plain sockets read by one epoll
// thread, whose CPU (and the sender's) is left out of the hub's.
//   canwire_hub_bench [--rounds N] [--seconds S]
// Threading: main thread; each scenario joins the threads it starts.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_os.h"
#include "bench/harness.h"
#include "tools/hub/hub.h"
#include "tools/simdevice/sim_listener.h"

namespace {

using bench::Clock;
using Millis = std::chrono::milliseconds;

struct Goal {
    std::string what;
    std::string figure;
    std::string target;
    bool met;
};

// A hub in this process in front of the device listening on `devicePort`.
class InProcessHub {
public:
    explicit InProcessHub(std::uint16_t devicePort) {
        canwire::hub::HubOptions options;
        options.device.port = devicePort;
        options.serve = true;
        hub = std::make_unique<canwire::hub::Hub>(options, stop, nullptr);
        std::string error;
        if (!hub->Start(error)) {
            std::fprintf(stderr, "canwire_hub_bench: %s\n", error.c_str());
            std::exit(1);
        }
        runner = std::thread([this] { hub->Run(); });
    }
    ~InProcessHub() {
        stop.store(true);
        runner.join();
    }
    std::uint16_t Port() const { return hub->ServePort(); }
    canwire::hub::Hub& Get() { return *hub; }

private:
    std::atomic<bool> stop{false};
    std::unique_ptr<canwire::hub::Hub> hub;
    std::thread runner;
};

// One device listening, echoing or not, with its connection once the host came.
struct Device {
    explicit Device(bool echo) {
        canwire::sim::Behaviour behaviour;
        behaviour.echo = echo;
        behaviour.keepRecords = false;
        listener.SetBehaviour(behaviour);
        listener.Listen();
    }
    canwire::sim::DeviceListener listener;
};

double RoundTripMicros(bench::LibDevice& host, std::uint32_t sequence) {
    CanFrame frame = bench::DataFrame(0x100, sequence);
    CanFrame back{};
    const auto start = Clock::now();
    if (host.Transmit(0, &frame, 1) != 1) return -1;
    for (;;) {
        if (host.Receive(0, &back, 1, 1000) != 1) return -1;
        if (bench::SequenceOf(back) == sequence) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void Latency(int rounds, std::vector<Goal>& goals) {
    Device direct(true);
    Device behind(true);
    InProcessHub hub(behind.listener.Port());
    bench::LibDevice toDevice;
    bench::LibDevice toHub;
    if (!toDevice.StartClient(direct.listener.Port(), 1) || !toHub.StartClient(hub.Port(), 1)) {
        std::fprintf(stderr, "canwire_hub_bench: latency: cannot connect\n");
        std::exit(1);
    }
    std::vector<double> samples[2];
    std::uint32_t sequence = 0;
    bench::Interleave(rounds, 2, [&](int, int variant) {
        bench::LibDevice& host = variant == 0 ? toDevice : toHub;
        for (int i = 0; i < 200; ++i) {
            const double us = RoundTripMicros(host, ++sequence);
            if (us >= 0) samples[variant].push_back(us);
        }
    });
    const double d = bench::Median(samples[0]);
    const double h = bench::Median(samples[1]);
    bench::Table table("Round trip host -> device (echo) -> host, µs", {"path", "median", "p99", "samples"});
    table.Row({"direct", bench::Fixed(d, 1), bench::Fixed(bench::Percentile(samples[0], 0.99), 1),
               std::to_string(samples[0].size())});
    table.Row({"through the hub", bench::Fixed(h, 1), bench::Fixed(bench::Percentile(samples[1], 0.99), 1),
               std::to_string(samples[1].size())});
    table.Note("The hub adds " + bench::Fixed(h - d, 1) + " µs, " + bench::Ratio((h - d) / d) +
               " the direct median: two loopback connections and two threads' wake-ups more.");
    table.Print();
    // The goal read two ways: the hub's whole round trip, and the time it adds to it.
    goals.push_back({"1 client: hub latency / direct (median)", bench::Ratio(h / d), "≤ 1.5×", h <= 1.5 * d});
    goals.push_back({"1 client: latency the hub adds / direct (median)", bench::Ratio((h - d) / d), "≤ 1.5×",
                     h - d <= 1.5 * d});
}

// Frames a second the host takes from a device flooding as fast as it is taken.
double ReceiveRate(bench::LibDevice& host, canwire::sim::DeviceConnection& device, double seconds) {
    std::vector<CanFrame> buffer(4096);
    device.StartFlood(0, 0, 64);
    // A moment to fill the path, then the measured interval.
    const auto warm = Clock::now() + Millis(200);
    while (Clock::now() < warm) host.Receive(0, buffer.data(), 4096, 10);
    std::uint64_t frames = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) frames += host.Receive(0, buffer.data(), 4096, 10);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    device.StopFlood();
    while (host.Receive(0, buffer.data(), 4096, 50) > 0) {
    }
    return static_cast<double>(frames) / took;
}

// Frames a second the host hands over, counted where the device got them.
double TransmitRate(bench::LibDevice& host, canwire::sim::DeviceConnection& device, double seconds) {
    std::vector<CanFrame> frames(960);
    for (std::uint32_t i = 0; i < frames.size(); ++i) frames[i] = bench::DataFrame(0x200, i);
    const std::size_t before = device.Received().FrameCount();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t sent = 0;
    while (Clock::now() < end) sent += host.Transmit(0, frames.data(), static_cast<std::uint32_t>(frames.size()));
    // Counted once the device has them all (or a bound passes).
    device.Received().WaitForFrames(before + sent, Millis(5000));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(device.Received().FrameCount() - before) / took;
}

void Throughput(int rounds, double seconds, std::vector<Goal>& goals) {
    Device direct(false);
    Device behind(false);
    InProcessHub hub(behind.listener.Port());
    bench::LibDevice toDevice;
    bench::LibDevice toHub;
    if (!toDevice.StartClient(direct.listener.Port(), 1) || !toHub.StartClient(hub.Port(), 1)) {
        std::fprintf(stderr, "canwire_hub_bench: throughput: cannot connect\n");
        std::exit(1);
    }
    auto directLink = direct.listener.WaitForConnection(0, Millis(5000));
    auto hubLink = behind.listener.WaitForConnection(0, Millis(5000));
    std::vector<double> rx[2];
    std::vector<double> tx[2];
    bench::Interleave(rounds, 2, [&](int, int variant) {
        bench::LibDevice& host = variant == 0 ? toDevice : toHub;
        auto& device = variant == 0 ? *directLink : *hubLink;
        rx[variant].push_back(ReceiveRate(host, device, seconds));
        tx[variant].push_back(TransmitRate(host, device, seconds));
    });
    bench::Table table("Throughput, frames/s (median of rounds)", {"path", "device -> host", "host -> device"});
    table.Row({"direct", bench::Fixed(bench::Median(rx[0]), 0), bench::Fixed(bench::Median(tx[0]), 0)});
    table.Row({"through the hub", bench::Fixed(bench::Median(rx[1]), 0), bench::Fixed(bench::Median(tx[1]), 0)});
    table.Print();
    const double rxRatio = bench::Median(rx[1]) / bench::Median(rx[0]);
    const double txRatio = bench::Median(tx[1]) / bench::Median(tx[0]);
    goals.push_back({"1 client: hub / direct, device -> host", bench::Fixed(rxRatio, 2), "≥ 0.90", rxRatio >= 0.9});
    goals.push_back({"1 client: hub / direct, host -> device", bench::Fixed(txRatio, 2), "≥ 0.90", txRatio >= 0.9});
}

struct FanoutResult {
    double hubCpuPerSecond = 0;
    std::uint64_t fewest = 0;  // frames the client that got fewest received
    std::uint64_t sent = 0;
};

// `clients` plain sockets on the hub, a 10,000 frames/s stream from the device for
// `seconds`; every client's CAN packets counted by one epoll thread.
FanoutResult Fanout(std::size_t clients, double seconds) {
    Device behind(false);
    InProcessHub hub(behind.listener.Port());
    auto device = behind.listener.WaitForConnection(0, Millis(5000));
    std::vector<bench::Socket> sockets;
    bench::Epoll epoll;
    for (std::size_t i = 0; i < clients; ++i) {
        sockets.push_back(bench::Socket::ConnectLoopback(hub.Port()));
        epoll.Add(sockets.back().Fd(), i);
    }
    while (hub.Get().ClientCount() < clients) std::this_thread::sleep_for(Millis(5));
    std::vector<std::uint64_t> bytes(clients, 0);
    std::atomic<bool> done{false};
    double readerCpu = 0;
    double senderCpu = 0;
    const double cpuBefore = bench::ProcessCpuSeconds();
    const auto start = Clock::now();
    std::thread reader([&] {
        std::vector<std::uint64_t> tags;
        std::vector<char> buffer(65536);
        while (!done.load()) {
            epoll.Wait(tags, 20);
            for (std::uint64_t tag : tags) {
                const long n = sockets[tag].ReceiveNow(buffer.data(), buffer.size());
                if (n > 0) bytes[tag] += static_cast<std::uint64_t>(n);
            }
        }
        readerCpu = bench::ThreadCpuSeconds();
    });
    FanoutResult result;
    std::thread sender([&] {
        std::vector<CanFrame> ten(10);
        auto next = Clock::now();
        const auto end = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::uint32_t id = 0;
        while (next < end) {
            for (auto& frame : ten) {
                frame = bench::DataFrame(id & 0x7FF, id);
                ++id;
            }
            device->SendFrames(0, ten, device->Stamp());
            result.sent += ten.size();
            next += Millis(1);
            bench::SleepUntilPrecise(next);
        }
        senderCpu = bench::ThreadCpuSeconds();
    });
    sender.join();
    // Every client has its frames once none is short any more (or a bound passes).
    const auto bound = Clock::now() + Millis(5000);
    auto fewest = [&] { return *std::min_element(bytes.begin(), bytes.end()) / 24; };
    while (fewest() < result.sent && Clock::now() < bound) std::this_thread::sleep_for(Millis(5));
    done.store(true);
    reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuAfter = bench::ProcessCpuSeconds();
    result.fewest = fewest();
    result.hubCpuPerSecond = (cpuAfter - cpuBefore - readerCpu - senderCpu) / wall;
    return result;
}

void FanoutScenario(double seconds, std::vector<Goal>& goals) {
    const std::size_t counts[] = {1, 8, 16, 32};
    std::vector<FanoutResult> results;
    bench::Table table("10,000 frames/s to N clients", {"N", "sent", "fewest received", "hub CPU %"});
    for (std::size_t n : counts) {
        results.push_back(Fanout(n, seconds));
        const auto& r = results.back();
        table.Row({std::to_string(n), std::to_string(r.sent), std::to_string(r.fewest),
                   bench::Fixed(100 * r.hubCpuPerSecond, 1)});
    }
    table.Print();
    const auto& last = results.back();
    goals.push_back({"32 clients at 10,000 frames/s: frames lost by the worst",
                     std::to_string(last.sent - std::min(last.sent, last.fewest)), "0", last.fewest >= last.sent});
    // Linear: the cost of each client added from 16 to 32 is within twice that of
    // each added from 1 to 16 (a growth faster than linear would show there).
    const double early = (results[2].hubCpuPerSecond - results[0].hubCpuPerSecond) / 15;
    const double late = (results[3].hubCpuPerSecond - results[2].hubCpuPerSecond) / 16;
    goals.push_back({"hub CPU per client added, 16..32 / 1..16", bench::Fixed(early > 0 ? late / early : 0, 2),
                     "≤ 2 (linear)", late <= 2 * std::max(early, 1e-4)});
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double seconds = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--seconds") seconds = std::max(0.2, std::atof(argv[i + 1]));
    }
    std::printf("# canwire hub: cost to a host (%s)\n\n", bench::MachineSummary().c_str());
    std::vector<Goal> goals;
    Latency(rounds, goals);
    Throughput(rounds, seconds, goals);
    FanoutScenario(std::max(2.0, seconds * 2), goals);
    bench::Table verdicts("Goals", {"goal", "figure", "target", "verdict"});
    bool all = true;
    for (const Goal& goal : goals) {
        verdicts.Row({goal.what, goal.figure, goal.target, bench::Verdict(goal.met)});
        all = all && goal.met;
    }
    verdicts.Print();
    return all ? 0 : 1;
}
