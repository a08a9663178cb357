// canwire send: sends frames written in cansend syntax, optionally repeated and
// paced, and with -e waits for their echoes: only frames equal to one sent count
// (see echo_tally.h); other traffic is shown but not counted.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/cli/echo_tally.h"
#include "tools/cli/session.h"
#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

constexpr std::uint32_t kFramesPerRead = 256;
constexpr std::int32_t kEchoWaitMs = 10;  // one VCI_Receive wait while echoes are due

std::vector<tools::OptionDef> SendDefs() {
    return WithDeviceOptions({
        {"repeat", 'r', true, "N", "send the frames N times (default 1)"},
        {"gap", 'g', true, "MS", "pause MS milliseconds between frames (default 0)"},
        {"echo", 'e', false, "", "print what comes back; fail unless every frame sent came back"},
        {"log", 'L', false, "", "with -e: log lines instead of the table"},
        {"wait", 'w', true, "MS", "wait for echoes, or for a device in server mode (default 1000)"},
        {"expect", 0, true, "N", "server mode: wait for N devices before sending (default 1)"},
    }, ChannelUse::One);
}

struct SendSettings {
    DeviceOptions device;
    std::vector<CanFrame> frames;
    std::string note;  // when an interface name chose the channel
    std::uint64_t repeat = 1;
    std::uint64_t gapMs = 0;
    std::uint64_t waitMs = 1000;
    std::uint64_t expect = 1;
    bool echo = false;
    bool log = false;
};

bool ReadSendSettings(const ParsedArgs& args, SendSettings& settings, std::string& error) {
    CommandWords words;
    if (!ReadDeviceOptions(args, ChannelUse::One, settings.device, words, error) ||
        !tools::ReadUnsigned(args, "repeat", 1000000, settings.repeat, error) ||
        !tools::ReadUnsigned(args, "gap", 3600000, settings.gapMs, error) ||
        !tools::ReadUnsigned(args, "wait", 3600000, settings.waitMs, error) ||
        !tools::ReadUnsigned(args, "expect", 100000, settings.expect, error))
        return false;
    if (settings.repeat == 0) {
        error = args.Spelling("repeat") + ": must be at least 1";
        return false;
    }
    if (words.words.empty()) {
        error = "no frame given (example: canwire send --port 4001 123#1122)";
        return false;
    }
    for (const auto& text : words.words) {
        CanFrame frame{};
        if (!tools::ParseFrame(text, frame, error)) return false;
        settings.frames.push_back(frame);
    }
    settings.note = words.note;
    settings.echo = args.Has("echo");
    settings.log = args.Has("log");
    return true;
}

// Writes every frame `repeat` times, `gapMs` apart; each one sent goes into
// `tally`. False with a message when the device does not take a frame.
bool SendFrames(const Session& session, const SendSettings& settings, const std::atomic<bool>& stop,
                EchoTally& tally, std::string& error) {
    const std::uint32_t channel = settings.device.channels.front();
    for (std::uint64_t round = 0; round < settings.repeat && !stop.load(); ++round) {
        for (const CanFrame& frame : settings.frames) {
            if (stop.load()) break;
            if (tally.SentCount() > 0 && settings.gapMs > 0)
                tools::SleepMs(static_cast<std::int64_t>(settings.gapMs));
            if (VCI_Transmit(session.Type(), session.Index(), channel, &frame, 1) != 1) {
                error = "the device did not take frame " + tools::FormatFrame(frame) + " (connection lost?)";
                return false;
            }
            tally.Sent(frame);
        }
    }
    return true;
}

// Prints every frame that arrives until each frame sent has its echo, the wait
// runs out or `stop` is set.
void CollectEchoes(const Session& session, const SendSettings& settings, const std::atomic<bool>& stop,
                   EchoTally& tally) {
    const std::uint32_t channel = settings.device.channels.front();
    const std::int64_t deadline = tools::NowMs() + static_cast<std::int64_t>(settings.waitMs);
    CanFrame received[kFramesPerRead];
    // The mapping is refined between reads: a log line never goes back, as dump's.
    std::int64_t lastLogged = 0;
    bool wideIdNoted = false;  // log lines cut a too wide id: said once on stderr
    while (!tally.AllEchoed() && tools::NowMs() < deadline && !stop.load()) {
        const std::uint32_t n =
            VCI_Receive(session.Type(), session.Index(), channel, received, kFramesPerRead, kEchoWaitMs);
        const std::int64_t polled = tools::WallMicros();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (IsMarker(received[i])) continue;
            tally.TakeEcho(received[i]);
            if (settings.log) lastLogged = std::max(lastLogged, session.FrameHostMicros(received[i], polled));
            if (settings.log && !wideIdNoted && tools::IdWiderThanFormat(received[i])) {
                wideIdNoted = true;
                std::fprintf(stderr, "send: %s\n", WideIdNote(channel, received[i]).c_str());
            }
            const std::string line = settings.log ? FormatLogLine(lastLogged, channel, received[i])
                                                  : FormatTableLine(channel, received[i]);
            std::printf("%s\n", line.c_str());
        }
    }
    std::fflush(stdout);
}

// Why frames may not come back, when none did: the channel may not exist on the
// device (a 2-channel device drops what is sent to channels 2 and 3 unseen), or
// the device does not echo.
std::string EchoHint(std::uint32_t channel, std::uint64_t echoed) {
    if (echoed > 0) return "";
    if (channel >= 2)
        return " (a 2-channel device, type 36, has no channel " + std::to_string(channel) +
               " and drops its frames; is the device's echo on?)";
    return " (is the device's echo on? canwire-sim echoes unless --no-echo)";
}

int RunSend(const ParsedArgs& args, const std::atomic<bool>& stop) {
    SendSettings settings;
    std::string error;
    if (!ReadSendSettings(args, settings, error)) return Usage("send", error);
    Note("send", settings.note);

    Session session(settings.device);
    if (!session.Start(error)) return Failure("send", error);
    const auto waitMs = static_cast<std::int64_t>(settings.waitMs);
    if (settings.device.server && !session.WaitForPeers(static_cast<std::uint32_t>(settings.expect), waitMs, stop))
        return Failure("send", TooFewPeers(settings.expect, waitMs));
    EchoTally tally;
    if (!SendFrames(session, settings, stop, tally, error)) return Failure("send", error);
    // No pause before the close: closing ends the stream after the frames sent and
    // reads on until the device ends its side, so echoes still unread reset nothing.
    if (!settings.echo) return kExitOk;
    CollectEchoes(session, settings, stop, tally);
    if (!tally.AllEchoed())
        return Failure("send", std::to_string(tally.EchoCount()) + " of " + std::to_string(tally.SentCount()) +
                                   " frames came back within " + std::to_string(waitMs) + " ms" +
                                   EchoHint(settings.device.channels.front(), tally.EchoCount()));
    return kExitOk;
}

}  // namespace

const Command kSendCommand = {"send", "[options] [canN] FRAME...",
                              "send frames written as 123#1122, 12345678#11, 123#R", SendDefs, RunSend};

}  // namespace canwire::cli
