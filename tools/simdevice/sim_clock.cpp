// SimClock: stamps from the steady clock at the configured rate and start.
// Threading: see sim_clock.h.
#include "tools/simdevice/sim_clock.h"

#include <cmath>

namespace canwire::sim {

std::uint32_t SimClock::Stamp() const {
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    return StampAfter(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::uint32_t SimClock::StampAfter(std::int64_t elapsedMicros) const {
    if (elapsedMicros <= 0) return settings.start;
    // Whole ticks of 100 µs at the plain rate, plus the ppm share computed in long
    // double from the full elapsed time, so that years of simulated time stay exact
    // to the tick and the result never goes backwards as time moves on.
    const std::int64_t plain = elapsedMicros / 100;
    const long double rest = static_cast<long double>(elapsedMicros % 100) / 100.0L;
    const long double extra = static_cast<long double>(elapsedMicros) * static_cast<long double>(settings.ppm) / 1e8L;
    const long double ticks = std::floor(static_cast<long double>(plain) + rest + extra);
    const std::uint64_t whole = ticks <= 0 ? 0 : static_cast<std::uint64_t>(ticks);
    return static_cast<std::uint32_t>(settings.start + static_cast<std::uint32_t>(whole & 0xFFFFFFFFu));
}

}  // namespace canwire::sim
