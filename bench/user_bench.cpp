// canwire_user_bench: what a host feels, measured through the shared object's VCI_
// functions against simulated devices on loopback, each figure beside a raw C/C++
// baseline measured in the same run (rounds interleaved, medians reported). Prints
// Markdown tables and, at the end, the goals with their verdicts.
//   canwire_user_bench [--only a,b] [--rounds N] [--slow-rounds N] [--isotp-bytes N]
//                      [--cpu-seconds S] [--frames N] [--latency-samples N] [--callgrind-packets N]
//                      [--samples FILE] [--plot FILE] [--label TEXT]
// Scenarios: latency, roundtrip, isotp, throughput, cpu, scale, memory, callgrind, waitcpu, stall, clients.
// Threading: main thread; each scenario joins the threads it starts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/scenarios.h"

namespace {

// Parse checks --only names against this list, while main repeats the same strings in its if chain
// and --help prints them once more. A new scenario needs all three: missing here, --only rejects
// it; missing in main, it is accepted but never run.
const char* const SCENARIOS[] = {"latency", "roundtrip", "isotp", "throughput", "cpu", "scale", "memory", "callgrind", "waitcpu", "stall", "clients"};

// Exit status 2 marks a bad command line, as opposed to 0 for --help and for a finished run. It is
// called only during parsing, before a scenario has started.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "canwire_user_bench: %s\n", message.c_str());
    std::exit(2);
}

unsigned long long Number(const char* flag, const char* text, unsigned long long low, unsigned long long high) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value, so a leading '-' is refused by hand. end
    // == text catches empty or non-numeric text, and *end catches trailing characters, as in
    // "12x". On overflow it returns the largest unsigned long long, which is above every upper
    // bound used here.
    if (text[0] == '-' || end == text || *end != '\0' || value < low || value > high) {
        Fail(std::string(flag) + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not \"" + text + "\"");
    }
    return value;
}

// Writes `label` only when --label is given, so the caller's default survives otherwise. A
// repeated flag overwrites its earlier value, except --only, which appends.
bench::Options Parse(int argc, char** argv, std::string& label) {
    bench::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::printf("usage: canwire_user_bench [--only latency,roundtrip,isotp,throughput,cpu,scale,memory,callgrind,waitcpu,stall,clients]\n"
                        "         [--rounds N] [--slow-rounds N] [--isotp-bytes N] [--cpu-seconds S]\n"
                        "         [--frames N] [--latency-samples N] [--callgrind-packets N] [--samples FILE] [--plot FILE] [--label TEXT]\n");
            std::exit(0);
        }
        if (i + 1 >= argc) Fail(flag + " needs a value (see --help)");
        // The extra increment steps over the value, which is taken as it stands even if it looks
        // like a flag: "--label --help" sets the label to "--help".
        const char* value = argv[++i];
        if (flag == "--only") {
            std::string list = value;
            // With "cpu,scale" (size 9), start goes 0, 4, 10 and the loop ends. The <= lets an
            // empty last name through to the check, so "cpu," is rejected rather than read as
            // "cpu".
            for (std::size_t start = 0; start <= list.size();) {
                // find returns npos after the last comma; min turns that into the end of the list.
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const std::string name = list.substr(start, comma - start);
                bool known = false;
                for (const char* s : SCENARIOS) known = known || name == s;
                if (!known) Fail("unknown scenario \"" + name + "\" (see --help)");
                options.only.push_back(name);
                start = comma + 1;
            }
        } else if (flag == "--rounds") {
            options.rounds = static_cast<int>(Number("--rounds", value, 1, 100));
        } else if (flag == "--slow-rounds") {
            options.slowRounds = static_cast<int>(Number("--slow-rounds", value, 1, 100));
        } else if (flag == "--isotp-bytes") {
            options.isotpBytes = Number("--isotp-bytes", value, 8, 0xFFFFFFFFull);
        } else if (flag == "--latency-samples") {
            options.latencySamples = static_cast<int>(Number("--latency-samples", value, 10, 100000));
        } else if (flag == "--cpu-seconds") {
            // Whole seconds only: "0.5" stops at the point and is refused.
            options.cpuSeconds = static_cast<double>(Number("--cpu-seconds", value, 1, 60));
        } else if (flag == "--frames") {
            options.throughputFrames = Number("--frames", value, 1000, 100000000);
        } else if (flag == "--callgrind-packets") {
            options.callgrindPackets = Number("--callgrind-packets", value, 1000, 10000000);
        } else if (flag == "--samples") {
            options.samplesFile = value;
        } else if (flag == "--plot") {
            options.plotFile = value;
        } else if (flag == "--label") {
            label = value;
        } else {
            Fail("unknown option " + flag + " (see --help)");
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::string label = "unlabelled";
    const bench::Options options = Parse(argc, argv, label);
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    std::printf("## canwire user-level benchmark: %s\n\n%s, %s; rounds %d (slow scenarios %d)\n", label.c_str(), date,
                bench::MachineSummary().c_str(), options.rounds, options.slowRounds);
    // Redirected stdout is usually block-buffered; flushing shows the heading before the long
    // measurements start.
    std::fflush(stdout);

    // Shared by all scenarios, which append to it, so the rows of the last table follow the run
    // order below, not the order given to --only.
    bench::Goals goals;
    const auto start = bench::Clock::now();
    // Memory first: a later figure would carry what the other scenarios left resident.
    if (options.Wants("memory")) bench::RunMemory(options, goals);
    if (options.Wants("latency")) bench::RunLatency(options, goals);
    // Prints its own table but adds no goal.
    if (options.Wants("waitcpu")) bench::RunWaitCpu(options, goals);
    if (options.Wants("stall")) bench::RunStall(options, goals);
    if (options.Wants("roundtrip")) bench::RunRoundTrips(options, goals);
    if (options.Wants("isotp")) bench::RunIsoTp(options, goals);
    if (options.Wants("throughput")) bench::RunThroughput(options, goals);
    if (options.Wants("cpu")) bench::RunCpu(options, goals);
    if (options.Wants("scale")) bench::RunScale(options, goals);
    if (options.Wants("clients")) bench::RunClients(options, goals);
    if (options.Wants("callgrind")) bench::RunCallgrind(options, goals);

    bench::Table table("Goals", {"goal", "measured", "target", "verdict"});
    // The verdict is only printed: a missed goal leaves the exit status at 0, so a script must
    // read this table.
    for (const bench::Goal& goal : goals) table.Row({goal.what, goal.figure, goal.target, bench::Verdict(goal.met)});
    table.Note("Whole run: " + bench::Fixed(std::chrono::duration<double>(bench::Clock::now() - start).count(), 0) + " s.");
    table.Print();
    return 0;
}
