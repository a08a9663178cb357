// canwire play: replays a candump log (dump -L, candump -L) onto the device with
// its original timing, as canplayer does: -I FILE (default stdin), -l N|i loops,
// -g MS between frames instead of the log's times, -t without timing, canplayer's
// interface assignments (can1=can0) and -v. The whole log is read and checked
// before the device is opened, so a malformed line sends nothing.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/cli/play_log.h"
#include "tools/cli/session.h"
#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/number_syntax.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

constexpr std::int64_t kWaitSliceMs = 20;  // a wait for a frame's time looks at Ctrl-C this often

std::vector<tools::OptionDef> PlayDefs() {
    return WithDeviceOptions({
        {"infile", 'I', true, "FILE", "the log to play (default: standard input)"},
        {"loop", 'l', true, "N|i", "play the log N times, i: until Ctrl-C (default 1)"},
        {"gap", 'g', true, "MS", "MS milliseconds between frames instead of the log's times"},
        {"no-timing", 't', false, "", "send the frames at once, without the log's times"},
        {"count", 'n', true, "COUNT", "end after sending COUNT frames"},
        {"verbose", 'v', false, "", "print each frame sent, as candump's table"},
        {"no-loopback", 'x', false, "", "taken for canplayer's -x: nothing is looped back anyway"},
    }, ChannelUse::None);
}

struct PlaySettings {
    DeviceOptions device;
    PlayLog log;
    std::vector<int> channels;  // per frame of the log, -1: left out
    std::uint64_t loops = 1;    // 0: until Ctrl-C
    bool timing = true;
    std::uint64_t gapMs = 0;
    std::uint64_t count = 0;    // 0: no limit
    bool verbose = false;
};

bool ReadLogFile(const ParsedArgs& args, PlayLog& log, std::string& error) {
    const std::string* name = args.Last("infile");
    if (name == nullptr || *name == "-") return ReadLog(std::cin, log, error);
    errno = 0;
    std::ifstream file(*name);
    if (!file) {
        error = args.Spelling("infile") + ": cannot read '" + *name + "'" +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    if (ReadLog(file, log, error)) return true;
    error = "'" + *name + "' " + error;
    return false;
}

bool ReadPlaySettings(const ParsedArgs& args, PlaySettings& settings, std::string& error) {
    CommandWords words;
    if (!ReadDeviceOptions(args, ChannelUse::None, settings.device, words, error) ||
        !tools::ReadUnsigned(args, "gap", 3600000, settings.gapMs, error) ||
        !tools::ReadUnsigned(args, "count", UINT32_MAX, settings.count, error))
        return false;
    if (const std::string* loops = args.Last("loop")) {
        if (*loops == "i") settings.loops = 0;
        else if (!tools::ParseUnsigned(*loops, 1000000, args.Spelling("loop"), settings.loops, error)) return false;
        else if (settings.loops == 0) {
            error = args.Spelling("loop") + ": must be at least 1 (i: until Ctrl-C)";
            return false;
        }
    }
    settings.timing = !args.Has("no-timing") && !args.Has("gap");
    settings.verbose = args.Has("verbose");
    std::map<std::string, std::uint32_t> assignments;
    const std::uint32_t channelCount = settings.device.ChannelCount();
    if (!ParseAssignments(words.words, channelCount, assignments, error) || !ReadLogFile(args, settings.log, error) ||
        !ChooseChannels(settings.log, assignments, channelCount, settings.channels, error))
        return false;
    // The session starts the channels the log is played on.
    std::vector<std::uint32_t> used;
    for (int channel : settings.channels)
        if (channel >= 0) used.push_back(static_cast<std::uint32_t>(channel));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (used.empty()) {
        error = settings.log.frames.empty() ? "the log holds no frame to send"
                                            : "the assignments leave out every frame of the log";
        return false;
    }
    settings.device.channels = used;
    return true;
}

// Waits until the steady clock reaches `dueMicros`; false when `stop` came first.
bool WaitUntil(std::int64_t dueMicros, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        const std::int64_t leftMs = (dueMicros - tools::NowMicros()) / 1000;
        if (leftMs <= 0) return true;
        tools::SleepMs(std::min(leftMs, kWaitSliceMs));
    }
    return false;
}

class Player {
public:
    Player(const PlaySettings& settings_, const Session& session_) : settings(settings_), session(session_) {}

    // One pass over the log; false when it must end (Ctrl-C, -n reached, a frame
    // not taken, which leaves its message in `error`).
    bool PlayOnce(const std::atomic<bool>& stop, std::string& error) {
        const auto& frames = settings.log.frames;
        // Each frame is due its log time after the pass's first frame was sent, so
        // that no frame comes closer to the first than the log has it, however late
        // the first one went. Example: frames logged at 50.0, 50.4 and 51.2 s leave
        // 0.4 and 1.2 s after the first is sent.
        std::int64_t start = -1;
        std::int64_t first = 0;
        std::int64_t due = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int channel = settings.channels[i];
            if (channel < 0) continue;
            if (start < 0) {
                first = frames[i].micros;
            } else if (settings.timing) {
                // A log that goes back in time sends at once, never before a frame before it.
                due = std::max(due, start + (frames[i].micros - first));
            } else {
                due += static_cast<std::int64_t>(settings.gapMs) * 1000;
            }
            if (start >= 0 && !WaitUntil(due, stop)) return false;
            if (stop.load()) return false;
            const CanFrame& frame = frames[i].frame;
            const auto target = static_cast<std::uint32_t>(channel);
            if (VCI_Transmit(session.Type(), session.Index(), target, &frame, 1) != 1) {
                error = "the device did not take frame " + tools::FormatFrame(frame) + " of line " +
                        std::to_string(frames[i].line) + " (connection lost?)";
                return false;
            }
            if (start < 0) due = start = tools::NowMicros();
            ++sent;
            if (settings.verbose) std::printf("%s\n", FormatTableLine(target, frame).c_str());
            if (settings.count != 0 && sent >= settings.count) return false;
        }
        return true;
    }
    std::uint64_t Sent() const { return sent; }

private:
    const PlaySettings& settings;
    const Session& session;
    std::uint64_t sent = 0;
};

int RunPlay(const ParsedArgs& args, const std::atomic<bool>& stop) {
    PlaySettings settings;
    std::string error;
    if (!ReadPlaySettings(args, settings, error)) return Usage("play", error);
    if (settings.log.errorFramesSkipped > 0)
        Note("play", std::to_string(settings.log.errorFramesSkipped) +
                         " error frames of the log left out (error events are the device's to report)");

    Session session(settings.device);
    if (!session.Start(error)) return Failure("play", error);
    Player player(settings, session);
    const std::int64_t start = tools::NowMicros();
    error.clear();
    for (std::uint64_t loop = 0; settings.loops == 0 || loop < settings.loops; ++loop)
        if (!player.PlayOnce(stop, error)) break;
    std::fflush(stdout);
    if (settings.verbose)
        std::fprintf(stderr, "play: %llu frames sent in %.3f s\n", static_cast<unsigned long long>(player.Sent()),
                     static_cast<double>(tools::NowMicros() - start) / 1e6);
    if (!error.empty()) return Failure("play", error);
    return kExitOk;
}

}  // namespace

const Command kPlayCommand = {"play", "[options] [WRITE=LOG]...",
                              "replay a candump log onto the device, like canplayer", PlayDefs, RunPlay};

}  // namespace canwire::cli
