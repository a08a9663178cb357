// The candump log that `canwire play` reads (see play_log.h).
// Threading: pure functions and plain values, any thread.
#include "tools/cli/play_log.h"

#include <algorithm>
#include <sstream>

#include "tools/common/frame_syntax.h"

namespace canwire::cli {

namespace {

constexpr std::uint32_t kErrorFlag = 0x20000000;

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "(1703255000.123456)" in µs; the fraction has 1 to 6 digits ("(1.5)" is 1.5 s).
bool ParseLogTime(const std::string& text, std::int64_t& micros) {
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return false;
    const std::string inner = text.substr(1, text.size() - 2);
    const std::size_t dot = inner.find('.');
    if (dot == std::string::npos) return false;
    const std::string whole = inner.substr(0, dot);
    const std::string fraction = inner.substr(dot + 1);
    if (!AllDigits(whole) || whole.size() > 12 || !AllDigits(fraction) || fraction.size() > 6) return false;
    std::int64_t value = std::stoll(whole) * 1000000;
    std::int64_t scale = 100000;
    for (char c : fraction) {
        value += (c - '0') * scale;
        scale /= 10;
    }
    micros = value;
    return true;
}

}  // namespace

bool ParseLogLine(const std::string& line, LogFrame& frame, bool& isErrorFrame, std::string& error) {
    error.clear();
    isErrorFrame = false;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.empty() || fields.front()[0] == '#') return false;
    if (fields.size() < 3 || fields.size() > 4) {
        error = "not a log line '(SECONDS.MICROS) canN ID#DATA'";
        return false;
    }
    if (fields.size() == 4 && fields[3] != "R" && fields[3] != "T") {
        error = "'" + fields[3] + "' after the frame is no direction (R or T)";
        return false;
    }
    LogFrame result;
    if (!ParseLogTime(fields[0], result.micros)) {
        error = "the time '" + fields[0] + "' is not '(SECONDS.MICROS)'";
        return false;
    }
    result.interface = fields[1];
    // An error frame: 8 digits with the error flag, as dump -L writes error events.
    const std::string& text = fields[2];
    const std::size_t hash = text.find('#');
    std::uint32_t id = 0;
    if (hash == 8 && tools::ParseHexId(text.substr(0, 8), id) && (id & kErrorFlag) != 0 && id < 0x40000000) {
        std::vector<std::uint8_t> bytes;
        std::string ignored;
        if (!tools::ParseHexBytes(text.substr(9), 8, "data", bytes, ignored)) {
            error = "error frame '" + text + "': its data are not hex bytes";
            return false;
        }
        isErrorFrame = true;
        frame = result;
        return true;
    }
    if (!tools::ParseFrame(text, result.frame, error)) return false;
    frame = result;
    return true;
}

bool ReadLog(std::istream& in, PlayLog& log, std::string& error) {
    PlayLog result;
    std::string line;
    for (std::uint64_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        LogFrame frame;
        bool isErrorFrame = false;
        std::string fault;
        if (!ParseLogLine(line, frame, isErrorFrame, fault)) {
            if (fault.empty()) continue;
            error = "line " + std::to_string(number) + ": " + fault;
            return false;
        }
        if (isErrorFrame) {
            ++result.errorFramesSkipped;
            continue;
        }
        frame.line = number;
        result.frames.push_back(frame);
    }
    log = result;
    return true;
}

bool ParseAssignments(const std::vector<std::string>& words, std::uint32_t channelCount,
                      std::map<std::string, std::uint32_t>& map, std::string& error) {
    std::map<std::string, std::uint32_t> result;
    for (const std::string& word : words) {
        const std::size_t eq = word.find('=');
        std::uint32_t channel = 0;
        if (eq == std::string::npos || eq + 1 == word.size()) {
            error = "'" + word + "' is no interface assignment WRITE=LOG (e.g. can1=can0: the log's can0 on "
                    "channel 1)";
            return false;
        }
        const std::string write = word.substr(0, eq);
        const std::string logged = word.substr(eq + 1);
        if (!tools::ParseCanInterface(write, channel)) {
            error = "'" + word + "': '" + write + "' names no channel (canN is channel N of the device)";
            return false;
        }
        if (channel >= channelCount) {
            error = "'" + word + "': channel " + std::to_string(channel) + " does not exist on a device with " +
                    std::to_string(channelCount) + " channels";
            return false;
        }
        if (result.count(logged) != 0) {
            error = "'" + word + "': the log's " + logged + " is assigned twice";
            return false;
        }
        result[logged] = channel;
    }
    map = result;
    return true;
}

bool ChooseChannels(const PlayLog& log, const std::map<std::string, std::uint32_t>& map,
                    std::uint32_t channelCount, std::vector<int>& channels, std::string& error) {
    std::vector<int> result;
    for (const LogFrame& frame : log.frames) {
        if (!map.empty()) {
            const auto found = map.find(frame.interface);
            result.push_back(found == map.end() ? -1 : static_cast<int>(found->second));
            continue;
        }
        std::uint32_t channel = 0;
        if (!tools::ParseCanInterface(frame.interface, channel)) {
            error = "line " + std::to_string(frame.line) + ": '" + frame.interface +
                    "' names no channel (canN is channel N; assign others, e.g. can0=" + frame.interface + ")";
            return false;
        }
        if (channel >= channelCount) {
            error = "line " + std::to_string(frame.line) + ": channel " + std::to_string(channel) +
                    " does not exist on a device with " + std::to_string(channelCount) +
                    " channels (assign it, e.g. can0=" + frame.interface + ")";
            return false;
        }
        result.push_back(static_cast<int>(channel));
    }
    channels = result;
    return true;
}

}  // namespace canwire::cli
