// Options of canwire-sim, parsed and validated completely before anything opens,
// so that bad input gives one message and exit status 2.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/tcp_server.h"
#include "tools/common/traffic_pattern.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::simtool {

// The most devices --devices plays: the library's server serves at most
// TcpServer::MAX_CLIENTS connections at once and closes any beyond, so the
// simulator refuses more here instead, saying why.
constexpr std::uint32_t kMaxDevices = static_cast<std::uint32_t>(TcpServer::MAX_CLIENTS);

struct SimOptions {
    // Role: listen (the library in client mode connects) or connect (the library
    // in server mode listens; `devices` devices, each on its own connection).
    bool listen = true;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // listen: 0 picks a free port
    std::uint32_t devices = 1;  // connect: at most kMaxDevices
    std::string portFile;    // listen: the bound port is written here

    std::uint32_t channelCount = 2;      // --type 36 (2) or 47 (4)
    std::vector<std::uint32_t> channels; // generated traffic and error events; default all
    bool echo = true;

    // Generated traffic, per channel: on when --rate or --count is given.
    bool generate = false;
    double rate = 100;       // frames per second per channel; 0 = as fast as possible
    std::uint64_t count = 0; // frames per channel; 0 = no limit
    tools::Pattern pattern;

    // Injections: sent on every connection `startDelayMs` after it opens, and again
    // to every connection every `injectEveryMs` when that is not 0.
    std::vector<sim::ErrorEvent> errors;  // channel filled in per channel at send time
    std::uint32_t reports = 0;
    bool serialBytesGiven = false;
    sim::Bytes serialBytes;
    bool serialTextGiven = false;
    std::string serialText;
    std::uint32_t markers = 0;
    std::int64_t startDelayMs = 300;
    std::int64_t injectEveryMs = 0;

    // Faults.
    std::uint64_t dropAfterFrames = 0;  // close a connection after writing this many frames
    double dropAfterSeconds = 0;        // close a connection this long after it opened
    double refuseSeconds = 0;           // refuse connections at start and after each fault drop
    std::uint32_t noise = 0;            // noise bytes written before every packet
    std::uint32_t seed = 1;

    bool verbose = false;
    double durationSeconds = 0;         // 0 = until Ctrl-C or the count is reached
};

// Parses the arguments after the program name. `help` is set for --help (then the
// result is true and nothing else is read).
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, bool& help, std::string& error);
std::string SimHelp();

// "e1:04", "e1:04:7f:80", "e1:04:7f:80:3" (length), "e2" ... "e6", or "all" (every
// kind, and kind E1 with each of its eight details). Appends to `events`.
bool ParseErrorEvents(const std::string& text, std::vector<sim::ErrorEvent>& events, std::string& error);

}  // namespace canwire::simtool
