// canwire dump: prints the frames, error events, markers and device reports that
// arrive, like candump: one poll of the library's queues after another, each
// poll's lines in time order.
// Threading: main thread only; `stop` is set by the interrupt handler.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/cli/channel_filters.h"
#include "tools/cli/commands.h"
#include "tools/cli/link_text.h"
#include "tools/cli/session.h"
#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/tool_clock.h"

namespace canwire::cli {

namespace {

using tools::ParsedArgs;

constexpr std::uint32_t kFramesPerRead = 256;
constexpr std::uint32_t kReportsPerRead = 64;

std::vector<tools::OptionDef> DumpOptions() {
    return WithDeviceOptions({
        {"log", 'L', false, "", "log lines '(seconds.micros) canN ID#DATA' instead of the table"},
        {"timestamp", 't', true, "a|A|d|z",
         "table lines start with the frame's host time, as candump -t: a absolute (also -t alone), "
         "A absolute with the local date, d since the previous frame, z since the first frame",
         {"a", "A", "d", "z"}},
        {"device-time", 'H', false, "", "table lines start with the device's time stamp in seconds"},
        {"log-file", 'l', false, "",
         "write the log lines to candump-DATE_TIME.log in this folder instead of printing (as candump -l)"},
        {"count", 'n', true, "COUNT", "exit after writing COUNT lines (frames, errors, markers, reports)"},
        {"timeout", 'T', true, "MS", "exit when nothing arrived for MS milliseconds"},
        {"quiet", 'q', false, "", "print no frames (with --stats: just measure)"},
        {"stats", 0, false, "", "at exit, print the frame count, the rate and the frames dropped by full queues on stderr"},
        {"ascii", 'a', false, "", "table lines end with the data as ASCII, as candump -a"},
        {"direction", 'x', false, "", "table lines name the direction after the interface (RX), as candump -x"},
        {"errors", 'e', false, "", "error events as text (always so; taken for candump's -e)"},
        {"color", 'c', false, "", "candump's colours: not supported (canwire prints plain text)"},
    }, ChannelUse::Several);
}

// candump's options that dump does not take, each with what stands for it here:
// accepted by the parser so that the message can say so, never listed in --help.
struct CandumpOnly {
    char name;
    bool takesValue;
    const char* instead;
};
const CandumpOnly kCandumpOnly[] = {
    {'s', true, "candump's silent mode: --quiet (-q) prints no frames"},
    {'S', false, "candump's byte swapping is not offered: dump prints the bytes as they came"},
    {'D', false, "dump never ends when the link drops: the library reconnects and dump says 'link back'"},
    {'d', false, "dropped frames: --stats prints those dropped by full receive queues"},
    {'r', true, "the socket buffer: the library queues up to 1000000 frames per channel itself"},
    {'b', true, "bridging: dump only prints (canwire bridge forwards where it is built)"},
    {'B', true, "bridging: dump only prints (canwire bridge forwards where it is built)"},
    {'u', true, "bridging: dump only prints"},
    {'f', true, "a log file of a chosen name: -l writes candump-DATE_TIME.log, or -L > FILE"},
    {'8', false, "the raw DLC: dump prints the length in brackets"},
};

std::vector<tools::OptionDef> DumpDefs() {
    std::vector<tools::OptionDef> defs = DumpOptions();
    for (const CandumpOnly& option : kCandumpOnly) {
        tools::OptionDef def{std::string("candump-") + option.name, option.name, option.takesValue, "VALUE", ""};
        def.hidden = true;
        defs.push_back(def);
    }
    return defs;
}

struct DumpSettings {
    DeviceOptions device;
    ChannelFilters filters;
    std::string note;          // when an interface name chose the channels
    std::uint64_t count = 0;   // 0: no limit
    std::uint64_t timeoutMs = 0;
    bool log = false;
    char hostTime = 0;         // -t: 'a', 'A', 'd', 'z' or 0
    bool deviceTime = false;   // --device-time
    bool quiet = false;
    bool stats = false;
    bool logFile = false;      // -l
    bool ascii = false;        // -a
    bool direction = false;    // -x
};

// candump -l's file name, by the local time: "candump-2023-12-22_142320.log".
std::string LogFileName() {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);  // main thread only
    char name[64] = "candump.log";
    if (local != nullptr) std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", local);
    return name;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

bool RefuseCandumpOnly(const ParsedArgs& args, std::string& error) {
    for (const CandumpOnly& option : kCandumpOnly) {
        if (!args.Has(std::string("candump-") + option.name)) continue;
        error = std::string("-") + option.name + ": candump's option is not dump's; " + option.instead;
        return false;
    }
    return true;
}

constexpr const char* kTimeModes = "a absolute, A absolute with date, d delta, z from zero";

// "-t x": -t's value may be left out, so x arrives as a word; a single letter
// other than a join word is a mistyped mode, not an interface.
bool RefuseMistypedTimeMode(const ParsedArgs& args, std::string& error) {
    if (!args.Has("timestamp")) return true;
    for (const std::string& word : args.positional) {
        if (word.size() == 1 && word != "j" && word != "J") {
            error = args.Spelling("timestamp") + ": '" + word + "' is not a time stamp mode (" + kTimeModes + ")";
            return false;
        }
    }
    return true;
}

bool ReadDumpSettings(const ParsedArgs& args, DumpSettings& settings, std::string& error) {
    CommandWords words;
    if (!RefuseCandumpOnly(args, error) || !RefuseMistypedTimeMode(args, error)) return false;
    if (!ReadDeviceOptions(args, ChannelUse::Several, settings.device, words, error) ||
        !tools::ReadUnsigned(args, "count", UINT32_MAX, settings.count, error) ||
        !tools::ReadUnsigned(args, "timeout", UINT32_MAX, settings.timeoutMs, error) ||
        !settings.filters.Read(words, error))
        return false;
    settings.note = words.note;
    settings.log = args.Has("log");
    if (const std::string* mode = args.Last("timestamp")) {
        if (mode->size() != 1 || std::string("aAdz").find((*mode)[0]) == std::string::npos) {
            error = args.Spelling("timestamp") + ": '" + *mode + "' is not a time stamp mode (" + kTimeModes + ")";
            return false;
        }
        settings.hostTime = (*mode)[0];
    }
    settings.deviceTime = args.Has("device-time");
    settings.quiet = args.Has("quiet");
    settings.stats = args.Has("stats");
    settings.logFile = args.Has("log-file");
    settings.ascii = args.Has("ascii");
    settings.direction = args.Has("direction");
    if (args.Has("color")) {
        error = args.Spelling("color") + ": colours are not supported: canwire dump prints plain text "
                                         "(leave out -c; the channel is the line's first column)";
        return false;
    }
    if (settings.log && (settings.hostTime != 0 || settings.deviceTime || settings.ascii || settings.direction)) {
        const char* table = settings.hostTime != 0 ? "timestamp"
                            : settings.deviceTime  ? "device-time"
                            : settings.ascii       ? "ascii"
                                                   : "direction";
        error = args.Spelling(table) + " goes with the table; log lines are canplayer's format (and carry the "
                                        "host's time already)";
        return false;
    }
    if (settings.hostTime != 0 && settings.deviceTime) {
        error = args.Spelling("timestamp") + " and " + args.Spelling("device-time") +
                ": choose one time for the table (-t the host's, --device-time or -H the device's)";
        return false;
    }
    return true;
}

// One thing to print, with the host time it sorts by.
struct Line {
    enum class Kind { Frame, Marker, Error, Report };
    Kind kind;
    std::int64_t micros;
    std::uint32_t channel = 0;
    CanFrame frame{};
    ErrInfo error{};
    DeviceReport report{};
};

class Dumper {
public:
    // `logFile`, when not null, takes the log lines (-l) and stdout none.
    Dumper(const DumpSettings& settings_, const Session& session_, std::FILE* logFile_)
        : settings(settings_), session(session_), logFile(logFile_) {}

    // Reads everything queued, prints it and tells whether anything was there.
    bool Poll();
    bool CountReached() const { return settings.count != 0 && written >= settings.count; }
    // The count and the rate between the first and the last frame, on stderr.
    void PrintStats() const;

private:
    // Each reader tells whether anything arrived (shown or not).
    bool ReadFrames(std::uint32_t channel);
    bool ReadErrors(std::uint32_t channel);
    bool ReadReports();
    // A frame whose id is wider than its format: the table marks it, log lines cut
    // the id to its width, and say so once on stderr.
    void CountWideId(std::uint32_t channel, const CanFrame& frame);
    void Print();
    std::string Format(const Line& line);
    // The log form of a line; empty for markers and reports.
    static std::string LogText(const Line& line);
    // The table's time prefix of a frame or error line ("" without -t or --device-time).
    std::string TimePrefix(const Line& line);

    const DumpSettings& settings;
    const Session& session;
    std::FILE* logFile;
    std::vector<Line> lines;          // of the poll in progress
    std::int64_t lastPrinted = 0;     // host time of the last line printed: lines never go back
    std::int64_t firstStamped = -1;   // host time of the first line with a time prefix (-t z)
    std::int64_t lastStamped = -1;    // and of the previous one (-t d)
    std::uint64_t counted = 0;        // frames that passed the filters
    std::uint64_t written = 0;        // lines the output form shows (-q: would show), for -n
    std::uint64_t wideIds = 0;        // of them, with an id wider than their format
    std::int64_t firstFrameMs = -1;   // steady clock, for the rate
    std::int64_t lastFrameMs = -1;
};

bool Dumper::Poll() {
    lines.clear();
    bool any = false;
    for (std::uint32_t channel : session.Channels()) {
        any = ReadFrames(channel) || any;
        any = ReadErrors(channel) || any;
    }
    any = ReadReports() || any;
    Print();
    return any;
}

bool Dumper::ReadFrames(std::uint32_t channel) {
    CanFrame frames[kFramesPerRead];
    std::uint32_t wanted = kFramesPerRead;
    if (settings.count != 0) {
        if (CountReached()) return false;
        wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, settings.count - written));
    }
    const std::uint32_t n = VCI_Receive(session.Type(), session.Index(), channel, frames, wanted, 0);
    const std::int64_t polled = tools::WallMicros();
    for (std::uint32_t i = 0; i < n; ++i) {
        Line line{Line::Kind::Frame, session.FrameHostMicros(frames[i], polled)};
        line.channel = channel;
        line.frame = frames[i];
        if (IsMarker(frames[i])) {
            line.kind = Line::Kind::Marker;
            lines.push_back(line);
            continue;
        }
        if (!settings.filters.Passes(channel, frames[i])) continue;
        lastFrameMs = tools::NowMs();
        if (firstFrameMs < 0) firstFrameMs = lastFrameMs;
        ++counted;
        if (tools::IdWiderThanFormat(frames[i])) CountWideId(channel, frames[i]);
        lines.push_back(line);
    }
    return n > 0;
}

bool Dumper::ReadErrors(std::uint32_t channel) {
    bool any = false;
    ErrInfo info{};
    while (VCI_ReadErrInfo(session.Type(), session.Index(), channel, &info) == 1 && info.errorCode != 0) {
        any = true;
        if (!settings.filters.PassesError(channel, info)) continue;
        Line line{Line::Kind::Error, tools::WallMicros()};
        line.channel = channel;
        line.error = info;
        lines.push_back(line);
    }
    return any;
}

void Dumper::CountWideId(std::uint32_t channel, const CanFrame& frame) {
    if (wideIds++ == 0 && (settings.log || logFile != nullptr))
        std::fprintf(stderr, "dump: %s\n", WideIdNote(channel, frame).c_str());
}

// Device reports belong to the device, not a channel; the table shows them.
bool Dumper::ReadReports() {
    std::uint32_t queued = 0;
    VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORT_COUNT, &queued);
    if (queued == 0) return false;
    DeviceReport reports[kReportsPerRead];
    ReportBuffer buffer{reports, std::min(queued, kReportsPerRead), 0};
    const std::uint32_t n = buffer.count;
    if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORTS, &buffer) != 1) return false;
    const std::int64_t polled = tools::WallMicros();
    for (std::uint32_t i = 0; i < n; ++i) {
        Line line{Line::Kind::Report, polled};
        line.report = reports[i];
        lines.push_back(line);
    }
    return n > 0;
}

void Dumper::Print() {
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.micros < b.micros; });
    for (Line& line : lines) {
        if (CountReached()) break;  // -n: what the poll read beyond the count is not written
        line.micros = std::max(line.micros, lastPrinted);
        lastPrinted = line.micros;
        const std::string text = logFile != nullptr ? LogText(line) : Format(line);
        if (text.empty()) continue;
        ++written;
        if (logFile != nullptr) std::fprintf(logFile, "%s\n", text.c_str());
        else if (!settings.quiet) std::printf("%s\n", text.c_str());
    }
    if (!lines.empty()) std::fflush(logFile != nullptr ? logFile : stdout);
}

std::string Dumper::TimePrefix(const Line& line) {
    if (settings.deviceTime) return line.kind == Line::Kind::Frame ? FormatDeviceTime(line.frame.timestamp) : "";
    if (settings.hostTime == 0) return "";
    if (firstStamped < 0) firstStamped = lastStamped = line.micros;
    std::string prefix;
    switch (settings.hostTime) {
        case 'A': prefix = FormatHostDate(line.micros); break;
        case 'd': prefix = FormatHostDelta(line.micros - lastStamped); break;
        case 'z': prefix = FormatHostDelta(line.micros - firstStamped); break;
        default: prefix = FormatHostTime(line.micros); break;
    }
    lastStamped = line.micros;
    return prefix;
}

std::string Dumper::LogText(const Line& line) {
    switch (line.kind) {
        case Line::Kind::Frame: return FormatLogLine(line.micros, line.channel, line.frame);
        case Line::Kind::Error: return FormatErrorLogLine(line.micros, line.channel, line.error);
        case Line::Kind::Marker:
        case Line::Kind::Report: return "";
    }
    return "";
}

// The line's text; empty for what this output form does not show.
std::string Dumper::Format(const Line& line) {
    if (settings.log) return LogText(line);
    switch (line.kind) {
        case Line::Kind::Frame: {
            std::string text = FormatTableLine(line.channel, line.frame);
            if (settings.ascii) text = WithAsciiColumn(text, line.channel, line.frame);
            if (settings.direction) text = WithDirection(text, line.channel);
            return TimePrefix(line) + text;
        }
        case Line::Kind::Marker: return "  can" + std::to_string(line.channel) + "  MARKER";
        case Line::Kind::Error: return TimePrefix(line) + FormatErrorTableLine(line.channel, line.error);
        case Line::Kind::Report: return FormatReportLine(line.report);
    }
    return "";
}

void Dumper::PrintStats() const {
    std::fflush(stdout);
    if (!settings.stats) return;
    const double seconds = static_cast<double>(lastFrameMs - firstFrameMs) / 1000.0;
    std::fprintf(stderr, "dump: %llu frames in %.3f s", static_cast<unsigned long long>(counted),
                 counted > 0 ? seconds : 0.0);
    if (counted > 1 && seconds > 0)
        std::fprintf(stderr, ", %.0f frames/s", static_cast<double>(counted - 1) / seconds);
    std::fprintf(stderr, "\n");
    if (wideIds > 0)
        std::fprintf(stderr, "dump: %llu of them with an id wider than its format (marked in the table, cut to "
                             "its width in log lines)\n", static_cast<unsigned long long>(wideIds));
    // Frames the library dropped because a receive queue was full (reference 11).
    std::uint32_t dropped[4] = {};
    if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_RX_DROPPED, dropped) == 1) {
        std::fprintf(stderr, "dump: dropped by full receive queues:");
        for (std::uint32_t channel : session.Channels())
            std::fprintf(stderr, " can%u %u", channel, channel < 4 ? dropped[channel] : 0u);
        std::fprintf(stderr, "\n");
    }
}

// How often dump looks at the link status for its drop and return lines.
constexpr std::int64_t kLinkLookMs = 100;

int RunDump(const ParsedArgs& args, const std::atomic<bool>& stop) {
    DumpSettings settings;
    std::string error;
    if (!ReadDumpSettings(args, settings, error)) return Usage("dump", error);
    Note("dump", settings.note);

    LogFile logFile;
    if (settings.logFile) {
        const std::string name = LogFileName();
        errno = 0;
        logFile.reset(std::fopen(name.c_str(), "w"));
        if (!logFile)
            return Failure("dump", "cannot write the log file '" + name + "' in this folder" +
                                       (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
        Note("dump", "logging to '" + name + "'");
    }
    Session session(settings.device);
    if (!session.Start(error)) return Failure("dump", error);
    Dumper dumper(settings, session, logFile.get());
    std::int64_t lastActivity = tools::NowMs();
    // A line on stderr when the link drops and when it is back.
    LinkWatch link;
    std::int64_t lastLinkLook = 0;
    while (!stop.load() && !dumper.CountReached()) {
        if (tools::NowMs() - lastLinkLook >= kLinkLookMs) {
            lastLinkLook = tools::NowMs();
            LinkStatus status{};
            if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_LINK_STATUS, &status) == 1) {
                for (const std::string& line : link.Update(status, settings.device.server))
                    std::fprintf(stderr, "dump: %s\n", line.c_str());
            }
        }
        if (dumper.Poll()) {
            lastActivity = tools::NowMs();
            continue;
        }
        const auto idleMs = static_cast<std::uint64_t>(tools::NowMs() - lastActivity);
        if (settings.timeoutMs != 0 && idleMs >= settings.timeoutMs) break;
        tools::SleepMs(kPollPauseMs);
    }
    dumper.PrintStats();
    return kExitOk;
}

}  // namespace

const Command kDumpCommand = {"dump", "[options] [canN|any[,FILTER...]]... [FILTER...]",
                              "print received frames and error events, like candump", DumpDefs, RunDump};

}  // namespace canwire::cli
