// The host time of a received frame, for dump's log lines and -t and send's echoes:
// the library maps each connection's device time stamps to host time from the
// moments its packets arrived (reference type 15), so a frame read late keeps the
// time it arrived. A frame names its connection in reserved[1..2] (serial - 1).
// Threading: pure functions, any thread; a ChannelTimeFloor belongs to one thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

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

// Keeps the times of each channel's frames in the order the frames arrived. The
// library refines a mapping as reads arrive (a device clock running fast lowers it
// a little at every read), so the same stamp can map a few µs, or with a badly
// drifting clock a few ms, earlier at the next poll than at the last one; a log
// must still never go back.
// Example: channel 0 given 100, then 90 (a refined mapping), then 120: 100, 100, 120.
class ChannelTimeFloor {
public:
    // `micros`, or the latest time given on `channel` where that is later; either
    // way the latest time of `channel` afterwards.
    std::int64_t Next(std::uint32_t channel, std::int64_t micros);

private:
    std::vector<std::pair<std::uint32_t, std::int64_t>> latest;  // (channel, latest time)
};

}  // namespace canwire::cli
