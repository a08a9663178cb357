// What every scenario of the user-level benchmark shares: the run options, the
// library device as a host opens it, interleaved rounds, medians and percentiles,
// and the table printer. Each scenario prints its figures beside a raw baseline
// measured in the same run, as medians of rounds that alternate the two.
// Threading: main thread, except ScopedThread's body and what a scenario says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_os.h"
#include "canwire/canwire.h"

namespace bench {

struct Options {
    int rounds = 5;                        // interleaved rounds of the quick scenarios
    int slowRounds = 3;                    // of the CPU and transfer scenarios
    std::size_t isotpBytes = 16 * 1024;    // ISO-TP transfer size; --isotp-bytes 1048576 for 1 MiB
    int latencySamples = 200;              // per round and variant
    double cpuSeconds = 2.0;               // measuring interval of each CPU figure
    std::size_t throughputFrames = 4000000;
    std::size_t callgrindPackets = 200000;
    std::string samplesFile;               // latency samples for the plot ("" = none)
    std::string plotFile;                  // server CPU against N for the plot ("" = none)
    std::vector<std::string> only;         // scenario names to run (empty = all)
    bool Wants(const std::string& name) const;
};

// A thread that is joined when its owner goes.
class ScopedThread {
public:
    template <typename F>
    explicit ScopedThread(F&& body) : thread(std::forward<F>(body)) {}
    ~ScopedThread() {
        if (thread.joinable()) thread.join();
    }
    ScopedThread(ScopedThread&&) = default;
    ScopedThread& operator=(ScopedThread&&) = delete;
    ScopedThread(const ScopedThread&) = delete;
    std::thread& Get() { return thread; }

private:
    std::thread thread;
};

// One device of the library, opened on construction, its channels reset and the
// device closed on destruction. Index numbers are handed out fresh for every device
// so that no round sees another's state.
class LibDevice {
public:
    explicit LibDevice(std::uint32_t type = CANWIRE_DEVICE_TYPE_4CH);
    ~LibDevice();
    LibDevice(const LibDevice&) = delete;
    LibDevice& operator=(const LibDevice&) = delete;

    // Client mode: connects to 127.0.0.1:port when the first channel starts.
    bool StartClient(std::uint16_t port, std::uint32_t channels);
    // Server mode: listens on `port` for devices.
    bool StartServer(std::uint16_t port, std::uint32_t channels);
    std::uint32_t PeerCount();

    std::uint32_t Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count) {
        return VCI_Transmit(type, index, channel, frames, count);
    }
    std::uint32_t Receive(std::uint32_t channel, CanFrame* frames, std::uint32_t count, std::int32_t waitMs) {
        return VCI_Receive(type, index, channel, frames, count, waitMs);
    }

    const std::uint32_t type;
    const std::uint32_t index;

private:
    bool StartChannels(std::uint32_t channels);
    std::uint32_t started = 0;
};

// A device-side connection accepted from the library's client-mode connect.
Socket AcceptLibrary(const Socket& listener);

// Runs `round(variant)` for variants 0..n-1, `rounds` times, the order turned
// around every other round so that a drift of the machine favours no variant.
void Interleave(int rounds, int variants, const std::function<void(int round, int variant)>& round);

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);

// A Markdown table whose columns are padded to line up in a terminal.
class Table {
public:
    Table(std::string title, std::vector<std::string> header);
    void Row(std::vector<std::string> cells);
    void Note(std::string text) { notes.push_back(std::move(text)); }
    void Print() const;

private:
    std::string title;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
};

std::string Fixed(double value, int decimals);
std::string Ratio(double value);                      // "12.3×"
std::string Verdict(bool met);                        // "met" / "MISSED"
CanFrame DataFrame(std::uint32_t id, std::uint32_t sequence);  // 8 bytes, sequence in data[0..3]
std::uint32_t SequenceOf(const CanFrame& frame);

}  // namespace bench
