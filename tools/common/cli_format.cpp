// Output formats of the canwire tool (see cli_format.h for each contract).
// Threading: pure functions, any thread.
#include "tools/common/cli_format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tools/common/frame_syntax.h"

namespace canwire::cli {

namespace {

constexpr std::uint32_t kErrorFlag = 0x20000000;
constexpr std::uint32_t kErrorController = 0x004;
constexpr std::uint32_t kErrorProtocol = 0x008;
constexpr std::uint32_t kErrorBusOff = 0x040;
constexpr std::uint32_t kErrorBusError = 0x080;
constexpr std::uint8_t kControllerRxOverflow = 0x01;  // data[1]
constexpr std::uint8_t kControllerRxWarning = 0x04;
constexpr std::uint8_t kControllerTxWarning = 0x08;

std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b, c);
    return buffer;
}

std::string LogTime(std::int64_t micros) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "(%lld.%06lld)", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    return buffer;
}

// Division that rounds towards minus infinity, for times before 1970.
std::int64_t FloorDiv(std::int64_t value, std::int64_t by) {
    const std::int64_t q = value / by;
    return (value % by != 0 && value < 0) ? q - 1 : q;
}

}  // namespace

std::string FormatTableLine(std::uint32_t channel, const CanFrame& frame) {
    std::string line = "  can" + std::to_string(channel) + "  ";
    line += Format(frame.isExtended ? "%08X" : "%03X", frame.id);
    line += Format("   [%u]  ", frame.length);
    if (frame.isRemote) {
        line += "remote request";
    } else {
        const int shown = std::min<int>(frame.length, 8);
        for (int i = 0; i < shown; ++i) {
            if (i > 0) line += ' ';
            line += Format("%02X", frame.data[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    if (tools::IdWiderThanFormat(frame)) line += "  (" + WideIdMark(frame) + ")";
    return line;
}

std::string WithAsciiColumn(std::string line, std::uint32_t channel, const CanFrame& frame) {
    if (frame.isRemote) return line;
    // 32 places after the identifier's field (5 places standard, 10 extended).
    const std::size_t column = std::string("  can").size() + std::to_string(channel).size() + 2 +
                               (frame.isExtended ? 10u : 5u) + 32u;
    if (line.size() < column) line.resize(column, ' ');
    line += '\'';
    for (int i = 0; i < std::min<int>(frame.length, 8); ++i)
        line += frame.data[i] > 0x1F && frame.data[i] < 0x7F ? static_cast<char>(frame.data[i]) : '.';
    return line + "'";
}

std::string WithDirection(const std::string& line, std::uint32_t channel) {
    const std::size_t name = std::string("  can").size() + std::to_string(channel).size();
    return line.substr(0, name) + "  RX - -" + line.substr(name);
}

std::string WideIdMark(const CanFrame& frame) {
    return frame.isExtended ? "id wider than 29 bits" : "id wider than 11 bits";
}

std::string WideIdNote(std::uint32_t channel, const CanFrame& frame) {
    return "can" + std::to_string(channel) + (frame.isExtended ? ": an extended" : ": a standard") +
           Format(" frame with id %08X, ", frame.id) + WideIdMark(frame).substr(3) +
           ": log lines carry such ids cut to their width (this one as " +
           Format(frame.isExtended ? "%08X" : "%03X", tools::IdOfFormat(frame)) + ")";
}

std::string FormatHostTime(std::int64_t microsSinceEpoch) { return " " + LogTime(microsSinceEpoch); }

std::string FormatHostDate(std::int64_t microsSinceEpoch) {
    const std::time_t seconds = static_cast<std::time_t>(FloorDiv(microsSinceEpoch, 1000000));
    const std::tm* local = std::localtime(&seconds);  // the tool's one thread: its static buffer is safe here
    char date[32] = "0000-00-00 00:00:00";
    if (local != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " (%s.%06lld)", date,
                  static_cast<long long>(microsSinceEpoch - FloorDiv(microsSinceEpoch, 1000000) * 1000000));
    return buffer;
}

std::string FormatHostDelta(std::int64_t micros) {
    const std::int64_t span = micros < 0 ? 0 : micros;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, " (%03lld.%06lld)", static_cast<long long>(span / 1000000),
                  static_cast<long long>(span % 1000000));
    return buffer;
}

std::string FormatDeviceTime(std::uint32_t timestamp) {
    return Format(" (%u.%04u)", timestamp / 10000, timestamp % 10000);
}

std::string FormatLogLine(std::int64_t microsSinceEpoch, std::uint32_t channel, const CanFrame& frame) {
    return LogTime(microsSinceEpoch) + " can" + std::to_string(channel) + " " + tools::FormatFrame(frame);
}

std::string DescribeError(const ErrInfo& info) {
    std::string name;
    switch (info.errorCode) {
        case 0x01: name = "overflow"; break;
        case 0x02: name = "error warning"; break;
        case 0x04: name = "bus error"; break;
        case 0x20: name = "bus off"; break;
        default: name = "unknown error"; break;
    }
    return name + Format(" (code 0x%02X) data %02X", info.errorCode, info.errorData[0]) +
           Format(" %02X %02X", info.errorData[1], info.errorData[2]);
}

std::string FormatErrorTableLine(std::uint32_t channel, const ErrInfo& info) {
    return "  can" + std::to_string(channel) + "  ERROR  " + DescribeError(info);
}

CanFrame ErrorAsLogFrame(const ErrInfo& info) {
    CanFrame frame{};
    frame.isExtended = 1;
    frame.length = 8;
    frame.id = kErrorFlag;
    switch (info.errorCode) {
        case 0x01:
            frame.id |= kErrorController;
            frame.data[1] = kControllerRxOverflow;
            break;
        case 0x02:
            frame.id |= kErrorController;
            frame.data[1] = kControllerRxWarning | kControllerTxWarning;
            break;
        case 0x04:
            // The device says which error it was only in its own code byte, which
            // SocketCAN has no field for: type and location stay unspecified (0).
            frame.id |= kErrorProtocol | kErrorBusError;
            break;
        case 0x20:
            frame.id |= kErrorBusOff;
            break;
        default:
            break;
    }
    // The device's own bytes, where SocketCAN keeps controller-specific data.
    frame.data[5] = info.errorData[0];
    frame.data[6] = info.errorData[1];
    frame.data[7] = info.errorData[2];
    return frame;
}

std::string FormatErrorLogLine(std::int64_t microsSinceEpoch, std::uint32_t channel, const ErrInfo& info) {
    // The one log line whose id carries a flag: the error flag, written as it is.
    const CanFrame frame = ErrorAsLogFrame(info);
    return LogTime(microsSinceEpoch) + " can" + std::to_string(channel) + " " +
           tools::FormatFrameWithId(frame.id, frame);
}

std::string FormatReportLine(const DeviceReport& r) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "  REPORT  %08X %08X %08X  %04X %04X %04X %04X %04X %04X",
                  static_cast<unsigned>(r.dword0), static_cast<unsigned>(r.dword1), static_cast<unsigned>(r.dword2),
                  r.word0, r.word1, r.word2, r.word3, r.word4, r.word5);
    return buffer;
}

std::string FixedText(const char* field, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < width && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += Format("\\x%02X", c);
    }
    return out;
}

std::vector<std::string> DescribeBoardInfo(const BoardInfo& info) {
    std::vector<std::string> lines;
    lines.push_back("channels: " + std::to_string(info.channelCount));
    const std::string serial = FixedText(info.serial, sizeof info.serial);
    lines.push_back("serial: " + (serial.empty() ? std::string("(not sent yet)") : serial));
    const std::string peer = FixedText(info.peerText, sizeof info.peerText);
    lines.push_back("peer: " + (info.hasPeer ? peer : std::string("(none yet)")));
    lines.push_back(std::string("mode: ") + (info.workMode == 1 ? "server" : "client"));
    return lines;
}

}  // namespace canwire::cli
