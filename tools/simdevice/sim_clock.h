// SimClock: the simulated device's time-stamp clock, in the protocol's 100 µs
// units, optionally running fast or slow and starting at a chosen stamp, so that
// tests can play a drifting device clock and the 32-bit wrap without waiting days.
// Example: start 4294960000, 0 ppm: 1 s later the stamp is 4294960000 + 10000
// - 2^32 = 2704 (the counter wrapped); at +200 ppm a simulated day of 864,000,000
// ticks reads 864,172,800 ticks.
// Threading: an immutable value after construction; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace canwire::sim {

struct ClockSettings {
    double ppm = 0;           // parts per million fast (negative: slow); |ppm| < 1e6
    std::uint32_t start = 0;  // the stamp at the clock's origin
};

class SimClock {
public:
    SimClock() : SimClock(ClockSettings{}, std::chrono::steady_clock::now()) {}
    SimClock(const ClockSettings& settings_, std::chrono::steady_clock::time_point origin_)
        : settings(settings_), origin(origin_) {}

    // The stamp now.
    std::uint32_t Stamp() const;
    // The stamp `elapsedMicros` of real time after the origin (negative counts as 0):
    // start + floor(elapsed × (1 + ppm / 10^6) / 100), modulo 2^32.
    std::uint32_t StampAfter(std::int64_t elapsedMicros) const;
    const ClockSettings& Settings() const { return settings; }

private:
    ClockSettings settings;
    std::chrono::steady_clock::time_point origin;
};

}  // namespace canwire::sim
