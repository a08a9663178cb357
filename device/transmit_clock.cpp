// The process-wide transmit epoch and its clock read, on the monotonic clock, so
// that a wall clock set back or forward never bends the differences.
// Threading: any thread. The epoch is a function-local static, so concurrent first
// calls initialise it exactly once.
#include "device/transmit_clock.h"

#include "platform/clock.h"

namespace canwire::internal {

namespace {

// The clock ticks in 100 ns; time stamps count 100 us.
constexpr std::int64_t TICKS_PER_STAMP = 1000;

}  // namespace

std::uint32_t TransmitTimestamp() {
    const std::int64_t now = platform::SteadyTime100ns();
    static const std::int64_t transmitEpoch = now;
    const std::int64_t elapsed = now > transmitEpoch ? now - transmitEpoch : 0;
    return static_cast<std::uint32_t>(elapsed / TICKS_PER_STAMP);
}

}  // namespace canwire::internal
