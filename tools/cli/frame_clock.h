// FrameClock: the host time of each received frame, for dump's log lines and -t,
// and send's echoes. Threading: plain value, one thread.
//
// The device stamps every frame in 100 µs units of its own clock. The
// connection's first read ties that clock to the host's: its newest frame gets the
// time it was polled (it arrived by then), and every frame gets that host time
// plus its distance from the tie on the device's clock. So frames read together
// keep the times the device gave them, instead of one poll time for all of them.
// Design note: frames wait in the library's queue until a poll takes them (up to
// 10 ms for dump, longer for a busy host), so the tie may be late. A later frame
// that would come out later than its own poll shows that (or a device clock that
// runs fast): the tie moves back so that no frame is placed after the moment it
// was polled. A time stamp that goes back on a channel means the device's clock
// started again (another device on the connection, or a restart): the clock ties
// again there, at the newest frame of the same clock in that read.
// Frames without a stamp (time stamp 0, markers too) get their poll time: when the
// library queued them is not known.
// Example: one read polled at host 5.000000 s holds stamps 1000, 1010 and 1020
// (1 ms apart on the device): they get 4.998000, 4.999000 and 5.000000 s.
#pragma once

#include <cstdint>
#include <map>

#include "canwire/canwire.h"

namespace canwire::cli {

class FrameClock {
public:
    // Host times (µs since 1970) into `hostMicros[0 .. count-1]` of the frames one
    // VCI_Receive took from `channel`, polled at `polledMicros` (µs since 1970).
    void HostTimes(std::uint32_t channel, const CanFrame* frames, std::uint32_t count, std::int64_t polledMicros,
                   std::int64_t* hostMicros);

private:
    void Tie(std::uint32_t stamp, std::int64_t hostMicros);
    // The newest stamp of the same clock from frames[first] on: up to the next one
    // that goes back.
    static std::uint32_t NewestOfRun(const CanFrame* frames, std::uint32_t first, std::uint32_t count);

    bool tied = false;
    std::uint32_t tieStamp = 0;    // device time stamp of the tie
    std::int64_t tieMicros = 0;    // its host time
    std::map<std::uint32_t, std::uint32_t> lastStamp;  // per channel
};

}  // namespace canwire::cli
