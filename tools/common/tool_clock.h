// Clocks of the tools: the steady clock for waits, rates and time-outs, the wall
// clock for the times that log lines print, and the pause of a polling loop.
// Threading: any thread.
#pragma once

#include <cstdint>

namespace canwire::tools {

// Milliseconds and microseconds of the steady clock (never steps back; the epoch
// is arbitrary, so only differences mean anything).
std::int64_t NowMs();
std::int64_t NowMicros();
// Microseconds of the wall clock since 1970, as candump's log lines print them.
std::int64_t WallMicros();
// Suspends the calling thread; 0 or less returns at once.
void SleepMs(std::int64_t milliseconds);

}  // namespace canwire::tools
