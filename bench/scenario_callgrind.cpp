// Instructions per received packet, counted by callgrind: the stable figure, free of
// the machine's noise. canwire_rx_count runs under valgrind as the host, once with
// N frames and once with none; this program plays the device and feeds it. The
// difference of the two totals over N is what one packet costs, on every thread of
// the host process: the read, validation, decoding, queueing and the hand-over to
// the host. The plain C-style receiver is counted the same way.
// Threading: main thread; the counted process is a child.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/scenarios.h"
#include "bench/wire.h"

namespace bench {

namespace {

constexpr int CHILD_CONNECT_WAIT_MS = 120000;  // valgrind takes a while to start
constexpr std::size_t SEND_SLICE = 64 * 1024;

// The "totals:" (or "summary:") line of a callgrind output file: instructions read.
double Totals(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    double summary = -1.0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        double value = 0;
        fields >> key >> value;
        if (fields && key == "totals:") return value;
        if (fields && key == "summary:") summary = value;
    }
    return summary;
}

// One counted run; the instruction total, or a negative value on failure.
double CountedRun(const std::string& variant, std::size_t frames) {
    const std::string folder = ExecutableDirectory();
    const std::string stem = folder + "/callgrind." + variant + "." + std::to_string(frames);
    Socket listener = Socket::ListenLoopback(0, 4);
    ChildProcess child;
    if (!child.Start({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + stem + ".out", folder + "/canwire_rx_count",
                      variant, std::to_string(listener.LocalPort()), std::to_string(frames)},
                     stem + ".log")) {
        return -1.0;
    }
    Socket device = listener.Accept(CHILD_CONNECT_WAIT_MS);
    if (!device.Valid()) return -1.0;
    std::vector<std::uint8_t> bytes(frames * CAN_PACKET_BYTES);
    for (std::size_t i = 0; i < frames; ++i) {
        const CanFrame frame = DataFrame(0x100, static_cast<std::uint32_t>(i));
        EncodeCanPacket(bytes.data() + i * CAN_PACKET_BYTES, 0, frame.id, frame.data, frame.length, 0);
    }
    for (std::size_t at = 0; at < bytes.size(); at += SEND_SLICE) {
        if (!device.SendAll(bytes.data() + at, std::min(SEND_SLICE, bytes.size() - at))) break;
    }
    if (child.Wait() != 0) {
        std::printf("callgrind: the %s run with %zu frames failed (see %s.log)\n", variant.c_str(), frames, stem.c_str());
        return -1.0;
    }
    return Totals(stem + ".out");
}

}  // namespace

void RunCallgrind(const Options& options, Goals& goals) {
    if (!ProgramInPath("valgrind")) {
        std::printf("\ncallgrind: valgrind is not installed; instructions per packet not measured\n");
        return;
    }
    const std::size_t n = options.callgrindPackets;
    double perPacket[2] = {-1.0, -1.0};
    const char* variants[2] = {"raw", "lib"};
    double totals[2][2] = {};
    for (int v = 0; v < 2; ++v) {
        totals[v][0] = CountedRun(variants[v], 0);
        totals[v][1] = CountedRun(variants[v], n);
        if (totals[v][0] > 0 && totals[v][1] > 0) perPacket[v] = (totals[v][1] - totals[v][0]) / static_cast<double>(n);
    }
    Table table("Instructions per received packet (callgrind, " + std::to_string(n) + " packets less none)",
                {"receiver", "instructions / packet", "total, none", "total, " + std::to_string(n)});
    table.Row({"plain receiver: recv(), parser, mutex queue", Fixed(perPacket[0], 0), Fixed(totals[0][0], 0), Fixed(totals[0][1], 0)});
    table.Row({"canwire: client mode, VCI_Receive", Fixed(perPacket[1], 0), Fixed(totals[1][0], 0), Fixed(totals[1][1], 0)});
    if (perPacket[0] > 0 && perPacket[1] > 0) table.Note("canwire: " + Ratio(perPacket[1] / perPacket[0]) + " the plain receiver's count.");
    table.Print();
    goals.push_back({"instructions per received packet", Fixed(perPacket[1], 0), "≤ 400", perPacket[1] > 0 && perPacket[1] <= 400});
}

}  // namespace bench
