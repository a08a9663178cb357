// Output formats of the canwire tool: candump's aligned table and its log lines,
// error events as text and as log lines, and the board information decoded.
// Threading: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"

namespace canwire::cli {

// candump's default table, one frame per line (no newline):
//   "  can0  123   [2]  11 22"
//   "  can1  12345678   [0]  remote request"
// An identifier wider than its format (tools::IdWiderThanFormat) shows as received,
// marked at the end of the line:
//   "  can0  1FFFFFFF   [2]  11 22  (id wider than 11 bits)"
std::string FormatTableLine(std::uint32_t channel, const CanFrame& frame);
// The mark's words for a standard or an extended frame: "id wider than 11 bits".
std::string WideIdMark(const CanFrame& frame);
// The one line a tool prints (on stderr) at the first frame with an identifier
// wider than its format while it writes log lines, which have no mark:
//   "can0: a standard frame with id 1FFFFFFF, wider than 11 bits: log lines carry
//    such ids cut to their width (this one as 7FF)"
std::string WideIdNote(std::uint32_t channel, const CanFrame& frame);

// A table line of `frame` with candump -a's ASCII column: the data bytes as
// characters ('.' outside printable ASCII) between quotes, where the column would
// stand after 8 data bytes: "  can0  123   [2]  41 0A" + spaces + "'A.'".
// Remote frames get none.
std::string WithAsciiColumn(std::string line, std::uint32_t channel, const CanFrame& frame);
// A table line with candump -x's direction and flags after the interface name:
// "  can0  123   [2]  11 22" gives "  can0  RX - -  123   [2]  11 22" (every frame
// dump shows came from the device; the two dashes are CAN FD's BRS and ESI).
std::string WithDirection(const std::string& line, std::uint32_t channel);

// A host time (µs since 1970) as the table's prefix, as candump -ta prints it:
// 1703255000123456 gives " (1703255000.123456)".
std::string FormatHostTime(std::int64_t microsSinceEpoch);
// The same with the local date and time, as candump -tA: " (2023-12-22 14:23:20.123456)".
std::string FormatHostDate(std::int64_t microsSinceEpoch);
// A span of µs as candump -td and -tz print it: 1500000 gives " (001.500000)";
// a negative span gives " (000.000000)".
std::string FormatHostDelta(std::int64_t micros);

// A device time stamp (100 µs units) as the table's prefix: 123456 gives
// " (12.3456)".
std::string FormatDeviceTime(std::uint32_t timestamp);

// A candump log line, as canplayer and candump-log readers take it:
//   "(1703255000.123456) can0 123#1122"
// `microsSinceEpoch` is the frame's host time (see frame_time.h). An identifier
// wider than its format is cut to its width (tools::FormatFrame): a standard frame
// with id 1FFFFFFF is written "7FF#...", never as an 8-digit extended one, and an
// extended data frame with id 20000088 as "00000088#...", never as an error frame.
std::string FormatLogLine(std::int64_t microsSinceEpoch, std::uint32_t channel, const CanFrame& frame);

// What an error event means, e.g. "bus error (code 0x04) data C8 7F 80".
std::string DescribeError(const ErrInfo& info);
// The table form: "  can0  ERROR  bus error (code 0x04) data C8 7F 80".
std::string FormatErrorTableLine(std::uint32_t channel, const ErrInfo& info);

// An error event as a SocketCAN error frame (linux/can/error.h), so that log readers
// keep it: the id is the error flag 20000000 with the class bits, 8 data bytes.
// Classes: controller problem 004 (data[1]: 01 RX overflow, 0C RX and TX warning),
// protocol violation 008 with bus error 080 (type and location unspecified), bus
// off 040; data[5..7], SocketCAN's controller-specific bytes, carry the record's
// errorData 0..2. docs/api.md has the table; tests/data/error_events.txt every case.
// Example: code 0x04 with data C8 7F 80 gives "20000088#0000000000C87F80".
CanFrame ErrorAsLogFrame(const ErrInfo& info);
std::string FormatErrorLogLine(std::int64_t microsSinceEpoch, std::uint32_t channel, const ErrInfo& info);

// A device report in the table: "  REPORT  00000001 00000002 00000003  0004 0005 0006 0007 0008 0009".
std::string FormatReportLine(const DeviceReport& report);

// The board information as "name: value" lines: channels, serial, peer, mode.
std::vector<std::string> DescribeBoardInfo(const BoardInfo& info);

// A fixed-width text field up to its first NUL, with bytes outside printable ASCII
// shown as \xNN.
std::string FixedText(const char* field, std::size_t width);

}  // namespace canwire::cli
