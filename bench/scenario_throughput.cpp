// Receive and transmit throughput over loopback: a simulated device that sends as
// fast as TCP lets it while the host drains with VCI_Receive (1000 frames, 10 ms
// wait), and a host that calls VCI_Transmit with 1, 100 or 1000 frames at a time while
// the device counts what arrives. The raw baselines do the same work with a plain parser
// and mutex queue behind a blocked recv(), and with a plain encoder and one send() per
// call, both with TCP_NODELAY (as the library) and with the default options.
// Threading: the device side runs on a thread of its own, the host on the main
// thread; the raw receiver has its receive thread (bench/plain_receiver.h).
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "bench/plain_receiver.h"
#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr std::uint32_t FRAME_ID = 0x101;
constexpr std::uint32_t TAKE_COUNT = 1000;
constexpr int TAKE_WAIT_MS = 10;
constexpr std::size_t SEND_SLICE = 64 * 1024;
constexpr auto STALL_LIMIT = std::chrono::seconds(2);

struct Outcome {
    double framesPerSecond = 0.0;
    std::size_t lost = 0;
};

std::vector<std::uint8_t> EncodedStream(std::size_t frames) {
    std::vector<std::uint8_t> bytes(frames * CAN_PACKET_BYTES);
    for (std::size_t i = 0; i < frames; ++i) {
        const CanFrame frame = DataFrame(FRAME_ID, static_cast<std::uint32_t>(i));
        EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, frame.id, frame.data, frame.length, 0);
    }
    return bytes;
}

// Drains `frames` frames with `take` and times them from `start`; a frame out of
// sequence or a stall of STALL_LIMIT counts the rest as lost.
Outcome Drain(std::size_t frames, Clock::time_point start, const std::function<std::size_t(CanFrame*)>& take) {
    std::vector<CanFrame> buffer(TAKE_COUNT);
    std::size_t got = 0;
    std::size_t inOrder = 0;
    auto lastProgress = Clock::now();
    while (got < frames && Clock::now() - lastProgress < STALL_LIMIT) {
        const std::size_t n = take(buffer.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (SequenceOf(buffer[i]) == inOrder) ++inOrder;
        }
        if (n != 0) lastProgress = Clock::now();
        got += n;
    }
    Outcome outcome;
    outcome.framesPerSecond = static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count();
    outcome.lost = frames - std::min(frames, inOrder);
    return outcome;
}

void Send(const Socket& device, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += SEND_SLICE) {
        if (!device.SendAll(bytes.data() + at, std::min(SEND_SLICE, bytes.size() - at))) return;
    }
}

Outcome LibraryReceive(const std::vector<std::uint8_t>& stream, std::size_t frames) {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), 1)) return {};
    Socket peer = AcceptLibrary(listener);
    const auto start = Clock::now();
    ScopedThread sender([&] { Send(peer, stream); });
    return Drain(frames, start, [&](CanFrame* out) { return device.Receive(0, out, TAKE_COUNT, TAKE_WAIT_MS); });
}

Outcome RawReceive(const std::vector<std::uint8_t>& stream, std::size_t frames) {
    Socket listener = Socket::ListenLoopback(0, 4);
    auto queues = MakeQueues(1);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    Socket peer = AcceptLibrary(listener);
    BlockingReceiver receiver(std::move(host), queues);
    const auto start = Clock::now();
    ScopedThread sender([&] { Send(peer, stream); });
    return Drain(frames, start, [&](CanFrame* out) { return queues[0]->Take(out, TAKE_COUNT, TAKE_WAIT_MS); });
}

// Device side of the transmit test: counts the bytes that arrive and notes when the
// last of `frames` packets came in. Bytes, not parsed packets, so that the counting
// side is never the bottleneck; the library's 5-byte heartbeat (one in 5 s) cannot
// make up a missing 24-byte packet.
class Counter {
public:
    Counter(const Socket& device_, std::size_t frames_) : device(device_), frames(frames_), thread([this] { Run(); }) {}
    // Waits for the count; the time of the last frame, or the time it gave up.
    Clock::time_point Finish() {
        thread.Get().join();
        return end;
    }
    std::size_t Count() const { return bytes / CAN_PACKET_BYTES; }

private:
    void Run() {
        std::vector<std::uint8_t> buffer(256 * 1024);
        while (bytes < frames * CAN_PACKET_BYTES) {
            if (!device.WaitReadable(static_cast<int>(std::chrono::milliseconds(STALL_LIMIT).count()))) break;
            const long n = device.Receive(buffer.data(), buffer.size());
            if (n <= 0) break;
            bytes += static_cast<std::size_t>(n);
        }
        end = Clock::now();
    }
    const Socket& device;
    const std::size_t frames;
    std::size_t bytes = 0;
    Clock::time_point end;
    ScopedThread thread;
};

Outcome Transmit(std::size_t frames, std::uint32_t perCall, const Socket& peer,
                 const std::function<bool(const CanFrame*, std::uint32_t)>& send) {
    std::vector<CanFrame> all(frames);
    for (std::size_t i = 0; i < frames; ++i) all[i] = DataFrame(FRAME_ID, static_cast<std::uint32_t>(i));
    Counter counter(peer, frames);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < frames; at += perCall) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(perCall, frames - at));
        if (!send(all.data() + at, n)) break;
    }
    const auto end = counter.Finish();
    Outcome outcome;
    outcome.framesPerSecond = static_cast<double>(counter.Count()) / std::chrono::duration<double>(end - start).count();
    outcome.lost = frames - std::min(frames, counter.Count());
    return outcome;
}

Outcome LibraryTransmit(std::size_t frames, std::uint32_t perCall) {
    Socket listener = Socket::ListenLoopback(0, 4);
    LibDevice device;
    if (!device.StartClient(listener.LocalPort(), 1)) return {};
    Socket peer = AcceptLibrary(listener);
    return Transmit(frames, perCall, peer, [&](const CanFrame* f, std::uint32_t n) { return device.Transmit(0, f, n) == n; });
}

// The plain encoder and one send() per call; `noDelay` as the library's sockets
// have it (each write leaves at once), otherwise with the default options (Nagle's
// coalescing on, which serves a bulk sender best).
Outcome RawTransmit(std::size_t frames, std::uint32_t perCall, bool noDelay) {
    Socket listener = Socket::ListenLoopback(0, 4);
    Socket host = Socket::ConnectLoopback(listener.LocalPort());
    if (noDelay) host.SetNoDelay();
    Socket peer = AcceptLibrary(listener);
    std::vector<std::uint8_t> bytes(perCall * CAN_PACKET_BYTES);
    return Transmit(frames, perCall, peer, [&](const CanFrame* f, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, f[i].id, f[i].data, f[i].length, 0);
        return host.SendAll(bytes.data(), n * CAN_PACKET_BYTES);
    });
}

}  // namespace

void RunThroughput(const Options& options, Goals& goals) {
    const std::size_t frames = options.throughputFrames;
    const auto stream = EncodedStream(frames);
    // Receive against its raw baseline, then transmit with 1, 100 and 1000 frames per
    // call against two raw encoders (one frame per call is slow by nature, so it
    // moves a tenth of the frames). `baseline` is the variant a share is taken of
    // (-1: a baseline itself); `other` a second baseline shown beside it.
    struct Variant {
        std::string name;
        std::function<Outcome()> run;
        int baseline;
        int other;
    };
    const std::uint32_t perCall[3] = {1, 100, 1000};
    std::vector<Variant> variants = {
        {"receive: raw recv() + plain parser + mutex queue", [&] { return RawReceive(stream, frames); }, -1, -1},
        {"receive: VCI_Receive (1000, 10 ms)", [&] { return LibraryReceive(stream, frames); }, 0, -1},
    };
    std::size_t transmitAt[3] = {};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::uint32_t n = perCall[k];
        const std::size_t count = n == 1 ? frames / 10 : frames;
        const std::string calls = std::to_string(n) + (n == 1 ? " frame" : " frames") + " per call";
        const int first = static_cast<int>(variants.size());
        variants.push_back({"transmit: raw encode + send(), default options, " + calls, [=] { return RawTransmit(count, n, false); }, -1, -1});
        variants.push_back({"transmit: raw encode + send(), TCP_NODELAY, " + calls, [=] { return RawTransmit(count, n, true); }, -1, -1});
        transmitAt[k] = variants.size();
        variants.push_back({"transmit: VCI_Transmit, " + calls, [=] { return LibraryTransmit(count, n); }, first + 1, first});
    }
    std::vector<std::vector<double>> rates(variants.size());
    std::vector<std::size_t> lost(variants.size(), 0);
    Interleave(options.rounds, static_cast<int>(variants.size()), [&](int, int v) {
        const Outcome outcome = variants[static_cast<std::size_t>(v)].run();
        rates[static_cast<std::size_t>(v)].push_back(outcome.framesPerSecond);
        lost[static_cast<std::size_t>(v)] += outcome.lost;
    });
    std::vector<double> median;
    for (const auto& r : rates) median.push_back(Median(r));
    // The share of a baseline is taken round by round (the two ran in the same
    // round), then the median; min and max show how much the machine moved it.
    auto shares = [&](std::size_t of, int baseline) {
        std::vector<double> s;
        const auto b = static_cast<std::size_t>(baseline);
        for (std::size_t r = 0; r < rates[of].size() && r < rates[b].size(); ++r) {
            if (rates[b][r] > 0) s.push_back(rates[of][r] / rates[b][r]);
        }
        return s;
    };
    Table table("Throughput over loopback (" + std::to_string(frames) + " frames of 8 bytes per round)",
                {"path", "frames/s", "MB/s of packets", "lost", "of raw", "of raw, min-max", "of raw with default options"});
    std::vector<double> share(variants.size(), 0.0);
    for (std::size_t v = 0; v < variants.size(); ++v) {
        std::string shareText, spread, otherText;
        if (variants[v].baseline >= 0) {
            const auto s = shares(v, variants[v].baseline);
            share[v] = Median(s);
            shareText = Fixed(share[v], 2);
            if (!s.empty()) spread = Fixed(*std::min_element(s.begin(), s.end()), 2) + "-" + Fixed(*std::max_element(s.begin(), s.end()), 2);
        }
        if (variants[v].other >= 0) otherText = Fixed(Median(shares(v, variants[v].other)), 2);
        table.Row({variants[v].name, Fixed(median[v], 0), Fixed(median[v] * CAN_PACKET_BYTES / 1e6, 1),
                   std::to_string(lost[v]), shareText, spread, otherText});
    }
    table.Note("Medians of " + std::to_string(options.rounds) +
               " interleaved rounds (\"of raw\": the median of each round's library / raw; for transmit the raw "
               "sender with TCP_NODELAY, as the library's sockets are); \"lost\" counts frames missing or out of order over all rounds.");
    table.Print();
    const double receive = share[1];
    goals.push_back({"receive throughput, of raw", Fixed(receive, 2), "≥ 0.75", receive >= 0.75 && lost[1] == 0});
    const std::size_t t100 = transmitAt[1], t1000 = transmitAt[2];
    goals.push_back({"transmit (100 per call), of raw TCP_NODELAY", Fixed(share[t100], 2), "≥ 0.90", share[t100] >= 0.90 && lost[t100] == 0});
    const auto rounds1000 = shares(t1000, variants[t1000].baseline);
    const double worst1000 = rounds1000.empty() ? 0.0 : *std::min_element(rounds1000.begin(), rounds1000.end());
    goals.push_back({"transmit (1000 per call), of raw TCP_NODELAY", Fixed(share[t1000], 2), "≥ 0.90", share[t1000] >= 0.90 && lost[t1000] == 0});
    goals.push_back({"transmit (1000 per call), of raw TCP_NODELAY, worst round", Fixed(worst1000, 2), "≥ 0.95",
                     worst1000 >= 0.95 && lost[t1000] == 0});
}

}  // namespace bench
