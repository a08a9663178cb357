// canwire gen: sends generated traffic at a rate, like cangen, with a live rate
// line on stderr and a summary at the end.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/cli/session.h"
#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/number_syntax.h"
#include "tools/common/tool_clock.h"
#include "tools/common/traffic_pattern.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

// At "as fast as possible" each turn offers this many frames more than were sent.
constexpr std::uint64_t kFullSpeedAhead = 60;
constexpr std::uint64_t kMaxBatch = 600;         // frames in one VCI_Transmit at most
constexpr std::int64_t kRateLineMs = 500;        // the live rate line's period
// A rate is printed for runs whose frames went out over at least this long:
// shorter spans measure the clock more than the device.
constexpr std::int64_t kMinRateSpanMicros = 100000;

std::vector<tools::OptionDef> GenDefs() {
    return WithDeviceOptions({
        {"gap", 'g', true, "MS",
         "one frame (or burst) every MS milliseconds, fractions too (default 200; 0 = as fast as possible)"},
        {"rate", 0, true, "N", "N frames (or bursts) per second instead of --gap (0 = as fast as possible)"},
        {"burst", 'c', true, "N", "frames sent together at each gap (default 1)"},
        {"count", 'n', true, "COUNT", "stop after COUNT frames (default: until Ctrl-C)"},
        {"duration", 0, true, "S", "stop after S seconds"},
        {"id", 'I', true, "r|i|ID", "identifiers: r random (default), i increments, or one fixed hex id"},
        {"length", 'L', true, "r|i|N", "data length: r random (default), i increments 0 to 8, or N 0 to 8"},
        {"data", 'D', true, "r|i|HEX",
         "data: r random (default), i increments (length at least 1), or fixed hex bytes"},
        {"extended", 'e', false, "", "29-bit identifiers"},
        {"remote", 'R', false, "", "remote frames"},
        {"mix", 'm', false, "", "mix standard, extended and remote frames"},
        {"verbose", 'v', false, "", "print each frame sent: -v as 123#11.22, -vv as candump's table, -vvv with ASCII"},
        {"seed", 0, true, "N", "seed of the random patterns (default 1)"},
        {"poll", 'p', true, "MS", "after frames the device did not take, wait MS milliseconds (default 10)"},
        {"ignore-full", 'i', false, "",
         "keep sending when the device does not take frames (gen always does: they count as failed)"},
        {"no-loopback", 'x', false, "", "accepted: frames sent are never looped back to this host"},
        {"fd", 'f', false, "", "CAN FD: not supported (also -b, -E); the device carries classic CAN frames"},
        {"brs", 'b', false, "", "CAN FD bit rate switch: not supported"},
        {"esi", 'E', false, "", "CAN FD error state: not supported"},
        {"quiet", 'q', false, "", "no live rate line on stderr"},
        {"wait", 'w', true, "MS", "server mode: wait this long for a device (default 3000)"},
    }, ChannelUse::One);
}

struct GenSettings {
    DeviceOptions device;
    tools::Pattern pattern;
    std::string note;          // when an interface name chose the channel
    double perSecond = 5;      // bursts per second; 0 = as fast as the device takes them
    std::uint64_t burst = 1;
    std::uint64_t count = 0;   // 0 = no limit
    double durationS = 0;      // 0 = no limit
    std::uint64_t waitMs = 3000;
    std::uint64_t pollMs = 10;
    std::size_t verbose = 0;
    bool quiet = false;
};

// cangen's defaults: random identifiers, lengths and data; incrementing data
// never goes out empty.
tools::Pattern CangenPattern() {
    tools::Pattern pattern;
    pattern.idMode = tools::Pattern::Mode::Random;
    pattern.lengthMode = tools::Pattern::Mode::Random;
    pattern.dataMode = tools::Pattern::Mode::Random;
    pattern.counterNeedsByte = true;
    return pattern;
}

bool ReadGenSettings(const ParsedArgs& args, GenSettings& settings, std::string& error) {
    for (const char* fd : {"fd", "brs", "esi"}) {
        if (args.Has(fd)) {
            error = args.Spelling(fd) + ": CAN FD frames are not supported: the device carries classic CAN frames "
                                        "(up to 8 data bytes); leave out -f, -b and -E";
            return false;
        }
    }
    CommandWords words;
    double gapMs = 200;
    std::uint64_t rate = 0;
    settings.pattern = CangenPattern();
    if (!ReadDeviceOptions(args, ChannelUse::One, settings.device, words, error) ||
        !tools::ReadUnsigned(args, "rate", 10000000, rate, error) ||
        !tools::ReadUnsigned(args, "burst", 1000000, settings.burst, error) ||
        !tools::ReadUnsigned(args, "count", UINT32_MAX, settings.count, error) ||
        !tools::ReadUnsigned(args, "wait", 3600000, settings.waitMs, error) ||
        !tools::ReadUnsigned(args, "poll", 3600000, settings.pollMs, error) ||
        !tools::ReadSeconds(args, "duration", settings.durationS, error) ||
        !tools::ReadPatternOptions(args, settings.pattern, error))
        return false;
    if (const std::string* gap = args.Last("gap")) {
        if (!tools::ParseDecimal(*gap, args.Spelling("gap"), gapMs, error)) return false;
        if (gapMs > 3600000) {
            error = args.Spelling("gap") + ": '" + *gap + "' is more than an hour (3600000 ms)";
            return false;
        }
    }
    if (settings.burst == 0) {
        error = args.Spelling("burst") + ": must be at least 1";
        return false;
    }
    if (!words.words.empty()) {
        error = "unexpected argument '" + words.words.front() + "'";
        return false;
    }
    settings.pattern.mix = args.Has("mix");
    settings.note = words.note;
    settings.perSecond = args.Has("rate") ? static_cast<double>(rate) : (gapMs <= 0 ? 0.0 : 1000.0 / gapMs);
    settings.verbose = args.Count("verbose");
    settings.quiet = args.Has("quiet");
    return true;
}

// cangen -v: "123#11.22.33"; remote frames as "123#R" or "123#R3".
std::string DottedFrame(const CanFrame& frame) {
    const std::string plain = tools::FormatFrame(frame);
    if (frame.isRemote) return plain;
    const std::size_t hash = plain.find('#');
    std::string out = plain.substr(0, hash + 1);
    for (std::size_t i = hash + 1; i < plain.size(); i += 2) {
        if (i > hash + 1) out += '.';
        out += plain.substr(i, 2);
    }
    return out;
}

// What -v, -vv and -vvv print for one frame sent on `channel`.
std::string VerboseLine(std::size_t level, std::uint32_t channel, const CanFrame& frame) {
    if (level == 1) return "  can" + std::to_string(channel) + "  " + DottedFrame(frame);
    std::string line = FormatTableLine(channel, frame);
    return level < 3 ? line : WithAsciiColumn(line, channel, frame);
}

// The pacing and the counts of one run.
class GenRun {
public:
    GenRun(const GenSettings& settings_, const Session& session_)
        : settings(settings_), session(session_), generator(settings_.pattern), startMicros(tools::NowMicros()),
          lastLineMs(tools::NowMs()) {}

    // Sends the frames that are due by now; false when the run is over.
    bool Turn(const std::atomic<bool>& stop);
    void Finish() { endMicros = tools::NowMicros(); }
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
    const std::int64_t startMicros;
    std::int64_t endMicros = -1;
    std::int64_t lastLineMs;
    std::int64_t firstSendMicros = -1;  // when the first frames were taken, for the rate
    std::int64_t lastSendMicros = -1;
    std::uint64_t firstSendCount = 0;   // frames taken at that first instant
    std::uint64_t sentAtLine = 0;
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;  // generated but not taken by the device
};

bool GenRun::Turn(const std::atomic<bool>& stop) {
    if (stop.load() || (settings.count != 0 && sent + failed >= settings.count)) return false;
    const std::int64_t nowMs = tools::NowMs();
    const double elapsedS = static_cast<double>(tools::NowMicros() - startMicros) / 1e6;
    if (settings.durationS > 0 && elapsedS >= settings.durationS) return false;
    if (!settings.quiet && nowMs - lastLineMs >= kRateLineMs) PrintRateLine(nowMs);
    const std::uint64_t due = FramesDue(elapsedS);
    if (due <= sent + failed) {
        tools::SleepMs(1);
        return true;
    }
    SendBatch(std::min(due - sent - failed, kMaxBatch));
    return true;
}

// Frames that should have been offered by `elapsedS`, counting those offered:
// whole bursts, one at the start and one after each gap.
std::uint64_t GenRun::FramesDue(double elapsedS) const {
    std::uint64_t due = settings.perSecond <= 0
                            ? sent + failed + std::max<std::uint64_t>(kFullSpeedAhead, settings.burst)
                            : (static_cast<std::uint64_t>(elapsedS * settings.perSecond) + 1) * settings.burst;
    if (settings.count != 0 && due > settings.count) due = settings.count;
    return due;
}

void GenRun::SendBatch(std::uint64_t n) {
    batch.clear();
    for (std::uint64_t i = 0; i < n; ++i) batch.push_back(generator.Next());
    const std::uint32_t channel = settings.device.channels.front();
    const std::uint32_t taken = VCI_Transmit(session.Type(), session.Index(), channel, batch.data(),
                                             static_cast<std::uint32_t>(batch.size()));
    if (taken > 0) {
        lastSendMicros = tools::NowMicros();
        if (firstSendMicros < 0) {
            firstSendMicros = lastSendMicros;
            firstSendCount = taken;
        }
    }
    sent += taken;
    for (std::uint32_t i = 0; i < taken && settings.verbose > 0; ++i)
        std::printf("%s\n", VerboseLine(settings.verbose, channel, batch[i]).c_str());
    if (settings.verbose > 0) std::fflush(stdout);
    if (taken < batch.size()) {
        failed += batch.size() - taken;
        // The connection is gone; in client mode the library reconnects itself.
        tools::SleepMs(static_cast<std::int64_t>(settings.pollMs));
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

// "gen: 200 frames sent in 0.402 s, 500 frames/s, 0 failed": the rate counts the
// frames after the first send over the time to the last one, and is left out
// when they went out within a tenth of a second (-n 5 -g 0 takes microseconds).
void GenRun::PrintSummary() const {
    const std::int64_t end = endMicros < 0 ? tools::NowMicros() : endMicros;
    const double totalS = static_cast<double>(end - startMicros) / 1e6;
    if (!settings.quiet) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "gen: %llu frames sent in %.3f s", static_cast<unsigned long long>(sent), totalS);
    const std::int64_t span = lastSendMicros - firstSendMicros;
    if (firstSendMicros >= 0 && span >= kMinRateSpanMicros)
        std::fprintf(stderr, ", %.0f frames/s",
                     static_cast<double>(sent - firstSendCount) * 1e6 / static_cast<double>(span));
    std::fprintf(stderr, ", %llu failed\n", static_cast<unsigned long long>(failed));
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
    run.PrintSummary();
    return run.AllTaken() ? kExitOk : kExitFailure;
}

}  // namespace

const Command kGenCommand = {"gen", "[options] [canN]", "send generated traffic at a rate, like cangen", GenDefs,
                             RunGen};

}  // namespace canwire::cli
