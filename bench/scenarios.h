// The scenarios of the user-level benchmark, one function each: every one prints
// its table (library beside its raw baseline) and adds the goals it measures.
// Threading: each scenario is called from the main thread and joins every thread
// it starts before it returns.
#pragma once

#include <string>
#include <vector>

#include "bench/harness.h"

namespace bench {

// One measured target: the figure, the bound it is held against, and the verdict.
struct Goal {
    std::string what;
    std::string figure;
    std::string target;
    bool met;
};
using Goals = std::vector<Goal>;

void RunLatency(const Options& options, Goals& goals);       // "latency"
void RunRoundTrips(const Options& options, Goals& goals);    // "roundtrip"
void RunIsoTp(const Options& options, Goals& goals);         // "isotp"
void RunThroughput(const Options& options, Goals& goals);    // "throughput"
void RunCpu(const Options& options, Goals& goals);           // "cpu"
void RunScale(const Options& options, Goals& goals);         // "scale"
void RunMemory(const Options& options, Goals& goals);        // "memory"
void RunCallgrind(const Options& options, Goals& goals);     // "callgrind"
void RunWaitCpu(const Options& options, Goals& goals);       // "waitcpu"
void RunStall(const Options& options, Goals& goals);         // "stall"
void RunClients(const Options& options, Goals& goals);       // "clients"

}  // namespace bench
