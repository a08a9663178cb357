// Options of canwire-sim, parsed and validated completely before anything opens,
// so that bad input gives one message and exit status 2.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/simdevice/simulator.h"

namespace canwire::simtool {

// The most devices --devices plays: the library's server serves at most 1024
// connections at once and closes any beyond, so the simulator refuses more here
// instead, saying why. (The option tests hold this equal to the server's limit.)
constexpr std::uint32_t kMaxDevices = 1024;

// The options fill the simulated device's own settings.
using SimOptions = sim::SimOptions;

// Parses the arguments after the program name. `help` is set for --help (then the
// result is true and nothing else is read).
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, bool& help, std::string& error);
std::string SimHelp();
// The manual page canwire-sim(1), in roff, from the same texts and options as SimHelp.
std::string SimManPage(const std::string& version);

// "e1:04", "e1:04:7f:80", "e1:04:7f:80:3" (length), "e2" ... "e6", or "all" (every
// kind, and kind E1 with each of its eight details). Appends to `events`.
bool ParseErrorEvents(const std::string& text, std::vector<sim::ErrorEvent>& events, std::string& error);

}  // namespace canwire::simtool
