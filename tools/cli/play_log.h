// What `canwire play` reads: a candump log ("(1703255000.123456) can0 123#1122",
// as dump -L and candump -L write it) turned into frames with their times, and
// canplayer's interface assignments ("can1=can0": the log's can0 frames go out
// on channel 1). The whole log is read and checked before anything is sent.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::cli {

// One frame of a log: its time in µs and the interface it was logged on.
struct LogFrame {
    std::uint64_t line = 0;  // its line number in the log, from 1
    std::int64_t micros = 0;
    std::string interface;
    CanFrame frame{};
};

// What ReadLog found: the frames in file order, and the error frames it left out
// (SocketCAN error frames, which dump -L writes for error events: they are a
// device's report, not something a host sends).
struct PlayLog {
    std::vector<LogFrame> frames;
    std::uint64_t errorFramesSkipped = 0;
};

// One log line. Blank lines and lines starting with '#' hold no frame (false,
// `error` empty). A malformed line gives false with the fault in `error`:
//   "(1.5) can0 123#11"       ok, 1500000 µs
//   "(1.5) can0 123#11 R"     ok, the direction candump -x adds is left aside
//   "1.5 can0 123#11"         "the time is not '(SECONDS.MICROS)'"
//   "(1.5) can0 800#11"       the frame's own message
// `isErrorFrame` tells a well-formed error frame (id 20000000 flag set).
bool ParseLogLine(const std::string& line, LogFrame& frame, bool& isErrorFrame, std::string& error);

// Every line of `in`; false at the first malformed one, with "line N: FAULT".
bool ReadLog(std::istream& in, PlayLog& log, std::string& error);

// canplayer's interface assignments, "WRITE=LOG" (write to canN, the device's
// channel N, what the log has on LOG): "can1=can0" maps "can0" to 1. False with
// a message for a word of another shape or a log interface assigned twice.
bool ParseAssignments(const std::vector<std::string>& words, std::uint32_t channelCount,
                      std::map<std::string, std::uint32_t>& map, std::string& error);

// The channel each frame goes out on: by `map` when it is not empty (frames of
// interfaces it does not name are left out, -1), otherwise the log's canN as
// channel N. False with "line N: ..." for an interface that names no channel of
// the device; `channels` gets one entry per frame of `log`.
bool ChooseChannels(const PlayLog& log, const std::map<std::string, std::uint32_t>& map,
                    std::uint32_t channelCount, std::vector<int>& channels, std::string& error);

}  // namespace canwire::cli
