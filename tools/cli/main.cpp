// canwire: host command-line tool over the exported functions — dump, send, gen,
// info and peers. Every argument is validated before a device is opened; bad input
// gives one message naming the fault and exit status 2, a device that cannot be
// reached or a send that fails gives 1.
// Threading: main thread only; Ctrl-C sets `stopRequested` from the platform's
// interrupt handler.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/interrupt.h"
#include "platform/sleep.h"
#include "tools/cli/cli_format.h"
#include "tools/cli/cli_parse.h"
#include "tools/cli/session.h"

using namespace canwire::cli;
using canwire::platform::SleepMs;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Pause before a sending command closes the device, so that frames still queued in
// the socket leave before the connection does (over a real network, unread echoes
// at close time could otherwise reset the connection under them).
constexpr std::int64_t kCloseLingerMs = 50;

std::atomic<bool> stopRequested{false};

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    std::vector<OptionDef> (*defs)();
    int (*run)(const ParsedArgs&);
};

int Usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "canwire%s%s: %s\n", command.empty() ? "" : " ", command.c_str(), message.c_str());
    std::fprintf(stderr, "Try 'canwire%s%s --help'.\n", command.empty() ? "" : " ", command.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "canwire %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

std::vector<OptionDef> WithDeviceOptions(std::vector<OptionDef> own) {
    auto common = DeviceOptionDefs();
    own.insert(own.end(), common.begin(), common.end());
    return own;
}

// Reads an optional unsigned option into `value`; false with a message when bad.
bool ReadNumber(const ParsedArgs& args, const char* name, std::uint64_t max, std::uint64_t& value,
                std::string& error) {
    const std::string* text = args.Last(name);
    if (text == nullptr) return true;
    const std::string what = std::string(std::string(name).size() == 1 ? "-" : "--") + name;
    return ParseUnsigned(*text, max, what, value, error);
}

bool IsMarker(const CanFrame& frame) { return frame.reserved[0] == 1 && frame.sendMode == 0; }

// --- dump --------------------------------------------------------------------

std::vector<OptionDef> DumpDefs() {
    return WithDeviceOptions({
        {"log", 'L', false, "", "log lines '(seconds.micros) canN ID#DATA' instead of the table"},
        {"timestamp", 't', false, "", "table lines start with the device's time stamp in seconds"},
        {"count", 'n', true, "COUNT", "exit after COUNT frames"},
        {"timeout", 'T', true, "MS", "exit when nothing arrived for MS milliseconds"},
        {"quiet", 'q', false, "", "print no frames (with --stats: just measure)"},
        {"stats", 0, false, "", "at exit, print the frame count, the rate and the frames dropped by full queues on stderr"},
    });
}

int RunDump(const ParsedArgs& args) {
    std::string error;
    DeviceOptions options;
    std::uint64_t count = 0;
    std::uint64_t timeoutMs = 0;
    std::vector<Filter> filters;
    if (!ReadDeviceOptions(args, true, options, error) || !ReadNumber(args, "count", UINT32_MAX, count, error) ||
        !ReadNumber(args, "timeout", UINT32_MAX, timeoutMs, error))
        return Usage("dump", error);
    for (const auto& text : args.positional) {
        Filter filter;
        if (!ParseFilter(text, filter, error)) return Usage("dump", error);
        filters.push_back(filter);
    }
    const bool log = args.Has("log");
    const bool quiet = args.Has("quiet");
    const bool stamped = args.Has("timestamp");
    if (log && stamped) return Usage("dump", "-t goes with the table; log lines carry the host's time already");

    Session session(options);
    if (!session.Start(error)) return Failure("dump", error);
    std::uint64_t printed = 0;
    std::int64_t lastActivity = NowMs();
    std::int64_t firstFrameMs = -1;
    std::int64_t lastFrameMs = -1;
    CanFrame frames[256];
    DeviceReport reports[64];
    // Prints the count and the rate between the first and the last frame.
    auto stats = [&] {
        std::fflush(stdout);
        if (!args.Has("stats")) return;
        const double seconds = static_cast<double>(lastFrameMs - firstFrameMs) / 1000.0;
        std::fprintf(stderr, "dump: %llu frames in %.3f s", static_cast<unsigned long long>(printed),
                     printed > 0 ? seconds : 0.0);
        if (printed > 1 && seconds > 0)
            std::fprintf(stderr, ", %.0f frames/s", static_cast<double>(printed - 1) / seconds);
        std::fprintf(stderr, "\n");
        // Frames the library dropped because a receive queue was full (reference 11).
        std::uint32_t dropped[4] = {};
        if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_RX_DROPPED, dropped) == 1) {
            std::fprintf(stderr, "dump: dropped by full receive queues:");
            for (std::uint32_t channel : session.Channels())
                std::fprintf(stderr, " can%u %u", channel, channel < 4 ? dropped[channel] : 0u);
            std::fprintf(stderr, "\n");
        }
    };
    while (!stopRequested.load()) {
        bool any = false;
        for (std::uint32_t channel : session.Channels()) {
            const std::uint32_t n = VCI_Receive(session.Type(), session.Index(), channel, frames, 256, 0);
            const std::int64_t now = WallMicros();
            for (std::uint32_t i = 0; i < n; ++i) {
                any = true;
                if (IsMarker(frames[i])) {
                    if (!log && !quiet) std::printf("  can%u  MARKER\n", channel);
                    continue;
                }
                if (!PassesAny(filters, frames[i])) continue;
                lastFrameMs = NowMs();
                if (firstFrameMs < 0) firstFrameMs = lastFrameMs;
                if (!quiet) {
                    const std::string line = log ? FormatLogLine(now, channel, frames[i])
                                                 : FormatTableLine(channel, frames[i]);
                    std::printf("%s%s\n", stamped ? FormatDeviceTime(frames[i].timestamp).c_str() : "",
                                line.c_str());
                }
                if (++printed == count) {
                    stats();
                    return kExitOk;
                }
            }
            ErrInfo info{};
            while (VCI_ReadErrInfo(session.Type(), session.Index(), channel, &info) == 1 && info.errorCode != 0) {
                any = true;
                const std::string line = log ? FormatErrorLogLine(WallMicros(), channel, info)
                                             : FormatErrorTableLine(channel, info);
                if (!quiet) std::printf("%s\n", line.c_str());
            }
        }
        // Device reports belong to the device, not a channel; the table shows them.
        std::uint32_t queued = 0;
        VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORT_COUNT, &queued);
        if (queued > 0) {
            ReportBuffer buffer{reports, queued < 64 ? queued : 64, 0};
            const std::uint32_t n = buffer.count;
            if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_REPORTS, &buffer) == 1 && !log &&
                !quiet) {
                any = true;
                for (std::uint32_t i = 0; i < n; ++i) std::printf("%s\n", FormatReportLine(reports[i]).c_str());
            }
        }
        if (any) {
            std::fflush(stdout);
            lastActivity = NowMs();
            continue;
        }
        if (timeoutMs != 0 && NowMs() - lastActivity >= static_cast<std::int64_t>(timeoutMs)) break;
        SleepMs(10);
    }
    stats();
    return kExitOk;
}

// --- send --------------------------------------------------------------------

std::vector<OptionDef> SendDefs() {
    return WithDeviceOptions({
        {"repeat", 'r', true, "N", "send the frames N times (default 1)"},
        {"gap", 'g', true, "MS", "pause MS milliseconds between frames (default 0)"},
        {"echo", 'e', false, "", "print the frames that come back, and fail when some do not"},
        {"log", 'L', false, "", "with -e: log lines instead of the table"},
        {"wait", 'w', true, "MS", "wait for echoes, or for a device in server mode (default 1000)"},
    });
}

int RunSend(const ParsedArgs& args) {
    std::string error;
    DeviceOptions options;
    std::uint64_t repeat = 1;
    std::uint64_t gapMs = 0;
    std::uint64_t waitMs = 1000;
    if (!ReadDeviceOptions(args, false, options, error) || !ReadNumber(args, "repeat", 1000000, repeat, error) ||
        !ReadNumber(args, "gap", 3600000, gapMs, error) || !ReadNumber(args, "wait", 3600000, waitMs, error))
        return Usage("send", error);
    if (repeat == 0) return Usage("send", "--repeat: must be at least 1");
    if (args.positional.empty()) return Usage("send", "no frame given (example: canwire send --port 4001 123#1122)");
    std::vector<CanFrame> frames;
    for (const auto& text : args.positional) {
        CanFrame frame{};
        if (!ParseFrame(text, frame, error)) return Usage("send", error);
        frames.push_back(frame);
    }

    Session session(options);
    if (!session.Start(error)) return Failure("send", error);
    if (options.server && !session.WaitForPeers(1, static_cast<std::int64_t>(waitMs), stopRequested))
        return Failure("send", "no device connected within " + std::to_string(waitMs) + " ms");
    const std::uint32_t channel = options.channels.front();
    std::uint64_t sent = 0;
    for (std::uint64_t round = 0; round < repeat && !stopRequested.load(); ++round) {
        for (std::size_t i = 0; i < frames.size() && !stopRequested.load(); ++i) {
            if (sent > 0 && gapMs > 0) SleepMs(static_cast<std::int64_t>(gapMs));
            if (VCI_Transmit(session.Type(), session.Index(), channel, &frames[i], 1) != 1)
                return Failure("send", "the device did not take frame " + FormatFrame(frames[i]) +
                                           " (connection lost?)");
            ++sent;
        }
    }
    if (!args.Has("echo")) {
        SleepMs(kCloseLingerMs);
        return kExitOk;
    }

    const bool log = args.Has("log");
    std::uint64_t echoed = 0;
    const std::int64_t deadline = NowMs() + static_cast<std::int64_t>(waitMs);
    CanFrame received[256];
    while (echoed < sent && NowMs() < deadline && !stopRequested.load()) {
        const std::uint32_t n = VCI_Receive(session.Type(), session.Index(), channel, received, 256, 10);
        const std::int64_t now = WallMicros();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (IsMarker(received[i])) continue;
            const std::string line = log ? FormatLogLine(now, channel, received[i])
                                         : FormatTableLine(channel, received[i]);
            std::printf("%s\n", line.c_str());
            ++echoed;
        }
    }
    std::fflush(stdout);
    if (echoed < sent)
        return Failure("send", std::to_string(echoed) + " of " + std::to_string(sent) + " frames came back within " +
                                   std::to_string(waitMs) + " ms");
    return kExitOk;
}

// --- gen ---------------------------------------------------------------------

std::vector<OptionDef> GenDefs() {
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

int RunGen(const ParsedArgs& args) {
    std::string error;
    DeviceOptions options;
    std::uint64_t gapMs = 200;
    std::uint64_t rate = 0;
    std::uint64_t count = 0;
    std::uint64_t waitMs = 3000;
    std::uint64_t length = 8;
    std::uint64_t seed = 1;
    double durationS = 0;
    Pattern pattern;
    if (!ReadDeviceOptions(args, false, options, error) || !ReadNumber(args, "gap", 3600000, gapMs, error) ||
        !ReadNumber(args, "rate", 10000000, rate, error) || !ReadNumber(args, "count", UINT32_MAX, count, error) ||
        !ReadNumber(args, "wait", 3600000, waitMs, error) || !ReadNumber(args, "length", 8, length, error) ||
        !ReadNumber(args, "seed", UINT32_MAX, seed, error))
        return Usage("gen", error);
    if (const auto* text = args.Last("duration"))
        if (!ParseSeconds(*text, "--duration", durationS, error)) return Usage("gen", error);
    pattern.extended = args.Has("extended");
    pattern.remote = args.Has("remote");
    pattern.seed = static_cast<std::uint32_t>(seed);
    pattern.length = static_cast<std::uint8_t>(length);
    pattern.lengthGiven = args.Has("length");
    if (const auto* text = args.Last("id"))
        if (!ParseIdPattern(*text, pattern.extended, pattern, error)) return Usage("gen", error);
    if (const auto* text = args.Last("data"))
        if (!ParseDataPattern(*text, pattern, error)) return Usage("gen", error);
    if (!args.positional.empty()) return Usage("gen", "unexpected argument '" + args.positional.front() + "'");
    // Frames per second; 0 = as fast as the device takes them.
    const double perSecond = args.Has("rate") ? static_cast<double>(rate)
                                              : (gapMs == 0 ? 0.0 : 1000.0 / static_cast<double>(gapMs));
    const bool quiet = args.Has("quiet");

    Session session(options);
    if (!session.Start(error)) return Failure("gen", error);
    if (options.server && !session.WaitForPeers(1, static_cast<std::int64_t>(waitMs), stopRequested))
        return Failure("gen", "no device connected within " + std::to_string(waitMs) + " ms");
    const std::uint32_t channel = options.channels.front();
    FrameGenerator generator(pattern);
    std::vector<CanFrame> batch;
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    const std::int64_t start = NowMs();
    std::int64_t lastReport = start;
    std::uint64_t sentAtReport = 0;
    while (!stopRequested.load() && (count == 0 || sent + failed < count)) {
        const std::int64_t now = NowMs();
        const double elapsedS = static_cast<double>(now - start) / 1000.0;
        if (durationS > 0 && elapsedS >= durationS) break;
        if (!quiet && now - lastReport >= 500) {
            const double recent = static_cast<double>(sent - sentAtReport) * 1000.0 / static_cast<double>(now - lastReport);
            std::fprintf(stderr, "\rgen: %llu frames sent, %.0f frames/s, %llu failed   ",
                         static_cast<unsigned long long>(sent), recent, static_cast<unsigned long long>(failed));
            std::fflush(stderr);
            lastReport = now;
            sentAtReport = sent;
        }
        std::uint64_t due = perSecond <= 0 ? sent + failed + 60 : static_cast<std::uint64_t>(elapsedS * perSecond) + 1;
        if (count != 0 && due > count) due = count;
        if (due <= sent + failed) {
            SleepMs(1);
            continue;
        }
        std::uint64_t n = due - sent - failed;
        if (n > 600) n = 600;
        batch.clear();
        for (std::uint64_t i = 0; i < n; ++i) batch.push_back(generator.Next());
        const std::uint32_t taken = VCI_Transmit(session.Type(), session.Index(), channel, batch.data(),
                                                 static_cast<std::uint32_t>(batch.size()));
        sent += taken;
        if (taken < batch.size()) {
            failed += batch.size() - taken;
            SleepMs(10);  // the connection is gone; the library reconnects by itself in client mode
        }
    }
    const double totalS = static_cast<double>(NowMs() - start) / 1000.0;
    SleepMs(kCloseLingerMs);
    if (!quiet) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "gen: %llu frames sent in %.2f s, %.0f frames/s, %llu failed\n",
                 static_cast<unsigned long long>(sent), totalS, totalS > 0 ? static_cast<double>(sent) / totalS : 0.0,
                 static_cast<unsigned long long>(failed));
    return failed == 0 ? kExitOk : kExitFailure;
}

// --- info --------------------------------------------------------------------

std::vector<OptionDef> InfoDefs() {
    return WithDeviceOptions({
        {"wait", 'w', true, "MS", "wait up to MS milliseconds for the device to report (default 500)"},
    });
}

int RunInfo(const ParsedArgs& args) {
    std::string error;
    DeviceOptions options;
    std::uint64_t waitMs = 500;
    if (!ReadDeviceOptions(args, false, options, error) || !ReadNumber(args, "wait", 3600000, waitMs, error))
        return Usage("info", error);
    if (!args.positional.empty()) return Usage("info", "unexpected argument '" + args.positional.front() + "'");

    Session session(options);
    if (!session.Start(error)) return Failure("info", error);
    BoardInfo info{};
    const std::int64_t deadline = NowMs() + static_cast<std::int64_t>(waitMs);
    while (true) {
        if (VCI_ReadBoardInfo(session.Type(), session.Index(), &info) != 1)
            return Failure("info", "cannot read the board information");
        if ((info.hasPeer && info.serial[0] != '\0') || NowMs() >= deadline || stopRequested.load()) break;
        SleepMs(10);
    }
    std::printf("device: type %u index %u, %s\n", session.Type(), session.Index(), session.Describe().c_str());
    for (const auto& line : DescribeBoardInfo(info)) std::printf("%s\n", line.c_str());
    if (options.server) std::printf("peers: %u\n", session.PeerCount());
    return kExitOk;
}

// --- peers -------------------------------------------------------------------

std::vector<OptionDef> PeersDefs() {
    return WithDeviceOptions({
        {"wait", 'w', true, "MS", "wait up to MS milliseconds for devices to connect (default 2000)"},
        {"expect", 0, true, "N", "stop waiting once N devices are connected (default 1)"},
        {"drop", 0, true, "HANDLE", "then disconnect the device with this handle"},
    });
}

int RunPeers(const ParsedArgs& args) {
    std::string error;
    DeviceOptions options;
    std::uint64_t waitMs = 2000;
    std::uint64_t expect = 1;
    std::uint64_t drop = 0;
    if (!ReadDeviceOptions(args, false, options, error) || !ReadNumber(args, "wait", 3600000, waitMs, error) ||
        !ReadNumber(args, "expect", 100000, expect, error) || !ReadNumber(args, "drop", UINT32_MAX, drop, error))
        return Usage("peers", error);
    if (!options.server) return Usage("peers", "peers lists the devices connected in server mode: give --mode server");
    if (!args.positional.empty()) return Usage("peers", "unexpected argument '" + args.positional.front() + "'");

    Session session(options);
    if (!session.Start(error)) return Failure("peers", error);
    session.WaitForPeers(static_cast<std::uint32_t>(expect), static_cast<std::int64_t>(waitMs), stopRequested);
    const std::uint32_t count = session.PeerCount();
    std::printf("%u device%s connected\n", count, count == 1 ? "" : "s");
    if (count > 0) std::printf("index  address          port   handle\n");
    for (std::uint32_t i = 0; i < count; ++i) {
        ClientInfo client{};
        client.index = static_cast<std::int32_t>(i);
        if (VCI_GetReference(session.Type(), session.Index(), 0, CANWIRE_REF_PEER_INFO, &client) != 1) break;
        client.ip[sizeof client.ip - 1] = '\0';
        std::printf("%-5u  %-15s  %-5u  %u\n", i, client.ip, client.port, static_cast<unsigned>(client.handle));
    }
    if (!args.Has("drop")) return kExitOk;
    ClientInfo target{};
    target.handle = drop;
    if (VCI_SetReference(session.Type(), session.Index(), 0, CANWIRE_REF_DROP_PEER, &target) != 1)
        return Failure("peers", "no connected device has handle " + std::to_string(drop));
    std::printf("dropped handle %llu\n", static_cast<unsigned long long>(drop));
    return kExitOk;
}

// --- commands ----------------------------------------------------------------

const Command kCommands[] = {
    {"dump", "[options] [ID:MASK|ID~MASK ...]", "print received frames and error events, like candump", DumpDefs,
     RunDump},
    {"send", "[options] FRAME...", "send frames written as 123#1122, 12345678#11, 123#R", SendDefs, RunSend},
    {"gen", "[options]", "send generated traffic at a rate, like cangen", GenDefs, RunGen},
    {"info", "[options]", "print the board information: channels, serial, peer, mode", InfoDefs, RunInfo},
    {"peers", "--mode server --local-port PORT [options]", "list the devices connected in server mode", PeersDefs,
     RunPeers},
};

void PrintTopHelp(std::FILE* to) {
    std::fprintf(to, "usage: canwire COMMAND [options]\n\ncommands:\n");
    for (const auto& c : kCommands) std::fprintf(to, "  %-7s %s\n", c.name, c.summary);
    std::fprintf(to, "\n'canwire COMMAND --help' shows a command's options.\n"
                     "Exit status: 0 done, 1 the device failed, 2 bad input.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintTopHelp(stderr);
        return kExitUsage;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintTopHelp(stdout);
        return kExitOk;
    }
    const Command* command = nullptr;
    for (const auto& c : kCommands)
        if (name == c.name) command = &c;
    if (command == nullptr) return Usage("", "unknown command '" + name + "' (dump, send, gen, info, peers)");

    const std::vector<std::string> rest(argv + 2, argv + argc);
    const auto defs = command->defs();
    ParsedArgs args;
    std::string error;
    if (!ParseArgs(defs, rest, args, error)) return Usage(command->name, error);
    if (args.Has("help")) {
        std::printf("usage: canwire %s %s\n%s\n\noptions:\n%s", command->name, command->synopsis, command->summary,
                    FormatOptionHelp(defs).c_str());
        return kExitOk;
    }
    canwire::platform::InstallInterruptHandler(stopRequested);
    return command->run(args);
}
