// The CPU a host costs while it waits for frames: one thread loops in
// VCI_Receive(channel 0, 1 frame, wait 1000 ms) while the device (this program,
// on the accepted side of a loopback connection) sends nothing, 100 or 1,000
// frames a second, evenly paced. The figure is the process's CPU over the interval
// less the pacing thread's and the main thread's, as a share of one core: the
// host thread and every thread of the library. Raw baseline: a thread blocked in
// recv() for each 24-byte packet. Compare the library against an earlier build
// of itself with LD_LIBRARY_PATH: the raw figure tells how loaded the machine was.
// Threading: the host loop and the pacer run on threads of their own; counts are atomics.
#include <atomic>
#include <cstdio>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr auto WAIT_WARM_UP = std::chrono::milliseconds(300);
constexpr std::int32_t WAIT_MS = 1000;

struct WaitLoad {
    double percentOfCore = 0.0;
    std::size_t sent = 0;
    std::size_t received = 0;
};

// Sends `rate` frames a second on `device`, evenly paced, while `pacing` holds
// (none at rate 0); counts them in `sent`.
void Pace(const Socket& device, double rate, const std::atomic<bool>& pacing, std::atomic<std::size_t>& sent) {
    const auto start = Clock::now();
    for (std::uint32_t n = 0; pacing.load();) {
        if (rate <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate)));
        const CanFrame frame = DataFrame(0x123, n);
        std::uint8_t bytes[CAN_PACKET_BYTES];
        EncodeCanPacket(bytes, 0, frame.id, frame.data, frame.length, 0);
        if (!device.SendAll(bytes, sizeof bytes)) return;
        sent.store(++n);
    }
}

// `loop()` is one wait of the host (false: it is over); `wake()` ends a wait in progress.
WaitLoad Measure(double rate, double seconds, const Socket& device, const std::function<bool()>& loop,
                 const std::function<void()>& wake) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> received{0};
    WaitLoad load;
    {
        ScopedThread host([&] {
            while (!stop.load() && loop()) received.fetch_add(1);
        });
        std::atomic<bool> pacing{true};
        std::atomic<std::size_t> sent{0};
        ScopedThread sender([&] { Pace(device, rate, pacing, sent); });
        std::this_thread::sleep_for(WAIT_WARM_UP);
        const double process0 = ProcessCpuSeconds();
        const double main0 = ThreadCpuSeconds();
        const double sender0 = ThreadCpuSeconds(sender.Get());
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double used =
            (ProcessCpuSeconds() - process0) - (ThreadCpuSeconds() - main0) - (ThreadCpuSeconds(sender.Get()) - sender0);
        load.percentOfCore = 100.0 * used / wall;
        pacing.store(false);
        sender.Get().join();
        load.sent = sent.load();
        stop.store(true);
        wake();
    }
    load.received = received.load();
    return load;
}

WaitLoad LibraryWait(double rate, double seconds) {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), 1)) return {};
    Socket peer = AcceptLibrary(listener);
    return Measure(rate, seconds, peer, [&] {
        CanFrame frame;
        device.Receive(0, &frame, 1, WAIT_MS);
        return true;
    }, [&] {
        // One more frame ends the wait at once.
        const CanFrame frame = DataFrame(0x123, 0);
        std::uint8_t bytes[CAN_PACKET_BYTES];
        EncodeCanPacket(bytes, 0, frame.id, frame.data, frame.length, 0);
        peer.SendAll(bytes, sizeof bytes);
    });
}

WaitLoad RawWait(double rate, double seconds) {
    Socket listener = Socket::ListenLoopback(0, 4);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    Socket peer = AcceptLibrary(listener);
    return Measure(rate, seconds, peer, [&] {
        std::uint8_t packet[CAN_PACKET_BYTES];
        return host.ReceiveExact(packet, sizeof packet);
    }, [&] { peer.Shutdown(); });
}

}  // namespace

void RunWaitCpu(const Options& options, Goals&) {
    const double rates[3] = {0, 100, 1000};
    std::vector<double> library[3], raw[3];
    std::size_t missing[3] = {};
    Interleave(options.slowRounds, 6, [&](int, int v) {
        const int r = v / 2;
        const bool isLibrary = v % 2 == 1;
        const WaitLoad load = isLibrary ? LibraryWait(rates[r], options.cpuSeconds) : RawWait(rates[r], options.cpuSeconds);
        (isLibrary ? library : raw)[r].push_back(load.percentOfCore);
        if (load.received + 1 < load.sent) missing[r] += load.sent - load.received;
    });
    Table table("CPU of a host looping in a waiting receive (share of one core, %)",
                {"frames/s", "raw blocked recv()", "VCI_Receive(1 frame, wait 1000 ms)", "frames not received"});
    for (int r = 0; r < 3; ++r) {
        table.Row({Fixed(rates[r], 0), Fixed(Median(raw[r]), 3), Fixed(Median(library[r]), 3), std::to_string(missing[r])});
    }
    table.Note("Process CPU less the pacing and main threads over " + Fixed(options.cpuSeconds, 1) + " s, median of " +
               std::to_string(options.slowRounds) + " interleaved rounds. The library's figure includes its receive and "
               "heartbeat threads; compare it with an earlier build's (LD_LIBRARY_PATH), the raw one shows the machine.");
    table.Print();
}

}  // namespace bench
