// Receive and transmit path benchmarks: a 1008-byte read of 42 CAN packets through
// a Device's receive path into a channel queue and out through Receive, short
// connections (opened, one stamped frame, ended) as a server sees devices come and
// go, and 60-frame transmits into a service that discards them. Each is reported as
// a ratio to a plain memcpy of the same bytes measured in the same run, so the
// figures mean something on any machine.
// Threading: benchmark thread only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "device/device.h"
#include "protocol/can_codec.h"

namespace {

using canwire::internal::CAN_PACKET_SIZE;

constexpr std::size_t kPacketsPerRead = 42;  // 1008 bytes: what one 1024-byte read holds

class NullService : public canwire::internal::IService {
public:
    bool Start() override { return true; }
    bool Stop() override { return true; }
    bool Send(const char* data, int length) override {
        benchmark::DoNotOptimize(data);
        return length >= 0;
    }
    // One connection, opened at its first read, as a receive thread reports it.
    void Deliver(const char* key, const std::vector<std::uint8_t>& bytes) {
        if (connection == canwire::internal::NO_SLOT) connection = NotifyOpened(key);
        NotifyReceived(connection, key, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    // A connection of its own that brings `bytes` in one read and ends.
    void Visit(const char* key, const std::vector<std::uint8_t>& bytes) {
        const canwire::internal::ConnectionSlot slot = NotifyOpened(key);
        NotifyReceived(slot, key, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        NotifyClosed(slot, key);
    }

private:
    canwire::internal::ConnectionSlot connection = canwire::internal::NO_SLOT;
};

// `count` frames on channel 0, stamped `firstStamp`, `firstStamp` + 1, ...
std::vector<std::uint8_t> ReadOfCanPackets(std::size_t count = kPacketsPerRead, std::uint32_t firstStamp = 0) {
    std::vector<std::uint8_t> bytes(count * CAN_PACKET_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
        CanFrame frame{};
        frame.id = static_cast<std::uint32_t>(0x100 + i);
        frame.length = 8;
        canwire::internal::EncodeCanPacketAt(0, frame, firstStamp + static_cast<std::uint32_t>(i), bytes.data() + i * CAN_PACKET_SIZE);
    }
    return bytes;
}

struct Bench {
    NullService* service = nullptr;
    std::unique_ptr<canwire::internal::Device> device;
    Bench() {
        canwire::internal::DeviceOptions options;
        options.serviceFactory = [this](const canwire::internal::ServiceSettings&) {
            auto s = std::make_unique<NullService>();
            service = s.get();
            return s;
        };
        device = std::make_unique<canwire::internal::Device>(47, 0, std::move(options));
        device->StartChannel(0);
    }
};

void BM_Baseline_Memcpy(benchmark::State& state) {
    const auto read = ReadOfCanPackets();
    std::vector<std::uint8_t> ring(1 << 20);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + read.size() > ring.size()) at = 0;
        std::memcpy(ring.data() + at, read.data(), read.size());
        at += read.size();
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_Baseline_Memcpy);

void BM_ReceivePath_ReceiveQueue(benchmark::State& state) {
    Bench bench;
    const auto read = ReadOfCanPackets();
    std::vector<CanFrame> out(kPacketsPerRead);
    for (auto _ : state) {
        bench.service->Deliver("10.0.0.7:4001", read);
        benchmark::DoNotOptimize(bench.device->Receive(0, out.data(), kPacketsPerRead, 0));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_ReceivePath_ReceiveQueue);

// Each connection brings one stamped frame, so it gets a clock and publishes its
// mapping; after the first KEPT_CLOCKS connections each one replaces the mapping
// heard from least recently. The frame is taken out again, so the queue stays empty.
void BM_ReceivePath_ShortConnections(benchmark::State& state) {
    Bench bench;
    const auto read = ReadOfCanPackets(1, 1);
    CanFrame out;
    for (std::size_t n = 0; n < canwire::internal::Device::KEPT_CLOCKS; ++n) {
        bench.service->Visit("10.0.0.7:4001", read);
        bench.device->Receive(0, &out, 1, 0);
    }
    for (auto _ : state) {
        bench.service->Visit("10.0.0.7:4001", read);
        benchmark::DoNotOptimize(bench.device->Receive(0, &out, 1, 0));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_ReceivePath_ShortConnections);

void BM_Transmit60(benchmark::State& state) {
    Bench bench;
    std::vector<CanFrame> frames(60);
    for (auto _ : state) benchmark::DoNotOptimize(bench.device->Transmit(0, frames.data(), 60));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(60 * CAN_PACKET_SIZE));
}
BENCHMARK(BM_Transmit60);

// Prints the usual table, then each benchmark's time per byte as a multiple of the
// memcpy baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end() && bytes->second.value > 0) rates[run.benchmark_name()] = bytes->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto baseline = rates.find("BM_Baseline_Memcpy");
        if (baseline == rates.end()) return;
        std::printf("\nslowdown against memcpy of the same bytes (lower is better):\n");
        for (const auto& [name, rate] : rates) {
            if (name != baseline->first) std::printf("  %-28s %8.1fx\n", name.c_str(), baseline->second / rate);
        }
    }

private:
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
