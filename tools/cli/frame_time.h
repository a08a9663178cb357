// The host time of a received frame, for dump's log lines and -t and send's echoes:
// the library maps each connection's device time stamps to host time from the
// moments its packets arrived (reference type 15), so a frame read late keeps the
// time it arrived. A frame names its connection in reserved[1..2] (serial - 1).
// Threading: pure functions, any thread.
#pragma once

#include <cstdint>

#include "canwire/canwire.h"

namespace canwire::cli {

// Session::FrameHostMicros asks the library for the mapping of a frame's connection
// and applies it with StampHostMicros.

// The mapping's formula: hostTimeUs + (int32_t)(stamp - deviceStamp) * 100 * (1 - driftPpb / 1e9).
// Example: mapping (deviceStamp 1000, hostTimeUs 5000000, drift 0): a frame stamped
// 1020 of that connection arrived at 5002000 µs, however late it is read.
std::int64_t StampHostMicros(const ClockSync& mapping, std::uint32_t stamp);

// The serial of the connection a received frame came from.
std::uint32_t FrameConnection(const CanFrame& frame);

}  // namespace canwire::cli
