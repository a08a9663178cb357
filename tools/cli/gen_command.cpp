// canwire gen: sends generated traffic at a rate, like cangen, with a live rate
// line on stderr and a summary at the end.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/cli/session.h"
#include "tools/common/tool_clock.h"
#include "tools/common/traffic_pattern.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

// At "as fast as possible" each turn offers this many frames more than were sent.
constexpr std::uint64_t kFullSpeedAhead = 60;
constexpr std::uint64_t kMaxBatch = 600;      // frames in one VCI_Transmit at most
constexpr std::int64_t kRateLineMs = 500;     // the live rate line's period
constexpr std::int64_t kLostPauseMs = 10;     // after a batch the device did not take

std::vector<tools::OptionDef> GenDefs() {
    return WithDeviceOptions({
        {"gap", 'g', true, "MS", "one frame every MS milliseconds (default 200; 0 = as fast as possible)"},
        {"rate", 0, true, "N", "N frames per second instead of --gap (0 = as fast as possible)"},
        {"count", 'n', true, "COUNT", "stop after COUNT frames (default: until Ctrl-C)"},
        {"duration", 0, true, "S", "stop after S seconds"},
        {"id", 'I', true, "i|r|ID", "identifiers: i increments, r random, or one fixed hex id (default i)"},
        {"data", 'D', true, "i|r|HEX", "data: i increments, r random, or fixed hex bytes (default i)"},
        {"length", 'L', true, "N", "data length 0 to 8 (default 8, or the fixed data's length)"},
        {"extended", 'e', false, "", "29-bit identifiers"},
        {"remote", 'R', false, "", "remote frames"},
        {"seed", 0, true, "N", "seed of the random patterns (default 1)"},
        {"quiet", 'q', false, "", "no live rate line on stderr"},
        {"wait", 'w', true, "MS", "server mode: wait this long for a device (default 3000)"},
    });
}

struct GenSettings {
    DeviceOptions device;
    tools::Pattern pattern;
    std::string note;         // when an interface name chose the channel
    double perSecond = 5;     // 0 = as fast as the device takes them
    std::uint64_t count = 0;  // 0 = no limit
    double durationS = 0;     // 0 = no limit
    std::uint64_t waitMs = 3000;
    bool quiet = false;
};

bool ReadGenSettings(const ParsedArgs& args, GenSettings& settings, std::string& error) {
    CommandWords words;
    std::uint64_t gapMs = 200;
    std::uint64_t rate = 0;
    if (!ReadDeviceOptions(args, ChannelUse::One, settings.device, words, error) ||
        !tools::ReadUnsigned(args, "gap", 3600000, gapMs, error) ||
        !tools::ReadUnsigned(args, "rate", 10000000, rate, error) ||
        !tools::ReadUnsigned(args, "count", UINT32_MAX, settings.count, error) ||
        !tools::ReadUnsigned(args, "wait", 3600000, settings.waitMs, error) ||
        !tools::ReadSeconds(args, "duration", settings.durationS, error) ||
        !tools::ReadPatternOptions(args, settings.pattern, error))
        return false;
    if (!words.words.empty()) {
        error = "unexpected argument '" + words.words.front() + "'";
        return false;
    }
    settings.note = words.note;
    settings.perSecond = args.Has("rate") ? static_cast<double>(rate)
                                          : (gapMs == 0 ? 0.0 : 1000.0 / static_cast<double>(gapMs));
    settings.quiet = args.Has("quiet");
    return true;
}

// The pacing and the counts of one run.
class GenRun {
public:
    GenRun(const GenSettings& settings_, const Session& session_)
        : settings(settings_), session(session_), generator(settings_.pattern), startMs(tools::NowMs()),
          lastLineMs(startMs) {}

    // Sends the frames that are due by now; false when the run is over.
    bool Turn(const std::atomic<bool>& stop);
    void Finish() { endMs = tools::NowMs(); }
    void PrintSummary() const;
    bool AllTaken() const { return failed == 0; }

private:
    std::uint64_t FramesDue(double elapsedS) const;
    void SendBatch(std::uint64_t n);
    void PrintRateLine(std::int64_t now);

    const GenSettings& settings;
    const Session& session;
    tools::FrameGenerator generator;
    std::vector<CanFrame> batch;
    const std::int64_t startMs;
    std::int64_t lastLineMs;
    std::int64_t endMs = -1;
    std::uint64_t sentAtLine = 0;
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;  // generated but not taken by the device
};

bool GenRun::Turn(const std::atomic<bool>& stop) {
    if (stop.load() || (settings.count != 0 && sent + failed >= settings.count)) return false;
    const std::int64_t now = tools::NowMs();
    const double elapsedS = static_cast<double>(now - startMs) / 1000.0;
    if (settings.durationS > 0 && elapsedS >= settings.durationS) return false;
    if (!settings.quiet && now - lastLineMs >= kRateLineMs) PrintRateLine(now);
    const std::uint64_t due = FramesDue(elapsedS);
    if (due <= sent + failed) {
        tools::SleepMs(1);
        return true;
    }
    SendBatch(std::min(due - sent - failed, kMaxBatch));
    return true;
}

// Frames that should have been offered by `elapsedS`, counting those offered.
std::uint64_t GenRun::FramesDue(double elapsedS) const {
    std::uint64_t due = settings.perSecond <= 0 ? sent + failed + kFullSpeedAhead
                                                : static_cast<std::uint64_t>(elapsedS * settings.perSecond) + 1;
    if (settings.count != 0 && due > settings.count) due = settings.count;
    return due;
}

void GenRun::SendBatch(std::uint64_t n) {
    batch.clear();
    for (std::uint64_t i = 0; i < n; ++i) batch.push_back(generator.Next());
    const std::uint32_t taken = VCI_Transmit(session.Type(), session.Index(), settings.device.channels.front(),
                                             batch.data(), static_cast<std::uint32_t>(batch.size()));
    sent += taken;
    if (taken < batch.size()) {
        failed += batch.size() - taken;
        tools::SleepMs(kLostPauseMs);  // the connection is gone; in client mode the library reconnects itself
    }
}

void GenRun::PrintRateLine(std::int64_t now) {
    const double recent = static_cast<double>(sent - sentAtLine) * 1000.0 / static_cast<double>(now - lastLineMs);
    std::fprintf(stderr, "\rgen: %llu frames sent, %.0f frames/s, %llu failed   ",
                 static_cast<unsigned long long>(sent), recent, static_cast<unsigned long long>(failed));
    std::fflush(stderr);
    lastLineMs = now;
    sentAtLine = sent;
}

void GenRun::PrintSummary() const {
    const double totalS = static_cast<double>((endMs < 0 ? tools::NowMs() : endMs) - startMs) / 1000.0;
    if (!settings.quiet) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "gen: %llu frames sent in %.2f s, %.0f frames/s, %llu failed\n",
                 static_cast<unsigned long long>(sent), totalS, totalS > 0 ? static_cast<double>(sent) / totalS : 0.0,
                 static_cast<unsigned long long>(failed));
}

int RunGen(const ParsedArgs& args, const std::atomic<bool>& stop) {
    GenSettings settings;
    std::string error;
    if (!ReadGenSettings(args, settings, error)) return Usage("gen", error);
    Note("gen", settings.note);

    Session session(settings.device);
    if (!session.Start(error)) return Failure("gen", error);
    const auto waitMs = static_cast<std::int64_t>(settings.waitMs);
    if (settings.device.server && !session.WaitForPeers(1, waitMs, stop))
        return Failure("gen", TooFewPeers(1, waitMs));
    GenRun run(settings, session);
    while (run.Turn(stop)) {
    }
    run.Finish();
    tools::SleepMs(kCloseLingerMs);
    run.PrintSummary();
    return run.AllTaken() ? kExitOk : kExitFailure;
}

}  // namespace

const Command kGenCommand = {"gen", "[options] [canN]", "send generated traffic at a rate, like cangen", GenDefs,
                             RunGen};

}  // namespace canwire::cli
