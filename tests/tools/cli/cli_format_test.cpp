// Unit tests of the canwire tool's output: candump table and log lines, error
// events as text and as log frames, the board information decoded.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error_event_table.h"
#include "error_events_text.h"
#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"
#include "wide_id_table.h"
#include "wide_ids_text.h"

using namespace canwire::cli;

namespace {

// Fills in frames, error records, reports and board information by hand, passes them to the
// formatters and compares the text, mostly character for character, so that a lost space or digit
// fails a test. Frame supplies the CAN frames for the table and log lines. Error events are
// covered twice: from records filled in directly, and from packets that are encoded, decoded and
// then formatted, which ties the codec to the printed text. The tests share no state and can run
// in any order.
CanFrame Frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length, std::initializer_list<int> data) {
    CanFrame f{};
    f.id = id;
    f.isExtended = extended ? 1 : 0;
    f.isRemote = remote ? 1 : 0;
    f.length = length;
    int i = 0;
    // The list must fit f.data. `length` is set separately, which lets a case claim 12 bytes while
    // supplying 8.
    for (int b : data) f.data[i++] = static_cast<std::uint8_t>(b);
    f.sendMode = 255;
    return f;
}

TEST(FormatTableLine, CandumpColumns) {
    struct Case {
        std::uint32_t channel;
        CanFrame frame;
        const char* line;
    };
    // A standard identifier is padded to three hex digits (0x7 gives 007), an extended one to
    // eight. A remote frame prints words in place of bytes. Length 12 is shown as received, but
    // the data stops after the 8 bytes a frame holds.
    const Case cases[] = {
        {0, Frame(0x123, false, false, 2, {0x11, 0x22}), "  can0  123   [2]  11 22"},
        {1, Frame(0x12345678, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
         "  can1  12345678   [8]  01 02 03 04 05 06 07 08"},
        {0, Frame(0x123, false, true, 0, {}), "  can0  123   [0]  remote request"},
        {3, Frame(0x7, false, false, 0, {}), "  can3  007   [0]"},
        {0, Frame(0x10, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}), "  can0  010   [12]  01 02 03 04 05 06 07 08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(FormatTableLine(c.channel, c.frame), c.line);
    }
}

// candump -a's ASCII column stands where it would after 8 data bytes; -x names
// the direction after the interface.
TEST(FormatTableLine, AsciiColumnAndDirectionAsCandumpAX) {
    struct Case {
        std::uint32_t channel;
        CanFrame frame;
        const char* ascii;
        const char* direction;
    };
    const Case cases[] = {
        {0, Frame(0x123, false, false, 2, {0x41, 0x0A}), "  can0  123   [2]  41 0A                     'A.'",
         "  can0  RX - -  123   [2]  41 0A"},
        {1, Frame(0x12345678, true, false, 8, {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x7F, 0x7E}),
         "  can1  12345678   [8]  48 65 6C 6C 6F 20 7F 7E   'Hello .~'",
         "  can1  RX - -  12345678   [8]  48 65 6C 6C 6F 20 7F 7E"},
        {12, Frame(0x321, false, true, 2, {}), "  can12  321   [2]  remote request",
         "  can12  RX - -  321   [2]  remote request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ascii);
        const std::string line = FormatTableLine(c.channel, c.frame);
        EXPECT_EQ(WithAsciiColumn(line, c.channel, c.frame), c.ascii);
        EXPECT_EQ(WithDirection(line, c.channel), c.direction);
    }
}

// Every row of the shared table of identifiers against their format: the library
// hands the id on as the packet carried it; the table line shows it so, marked when
// it is wider than its format, and the log line cut to its width, with the frame's
// own flags only.
TEST(FormatTableLine, WideIdsShowAsReceivedMarkedAndLogLinesCutThem) {
    const std::vector<WideIdRow> rows = ReadWideIdTable(kWideIdTable);
    ASSERT_GE(rows.size(), 10u);
    for (const WideIdRow& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint8_t packet[canwire::internal::CAN_PACKET_SIZE];
        canwire::internal::EncodeCanPacketAt(2, row.frame, 0, packet);
        CanFrame frame{};
        std::uint32_t channel = 0;
        canwire::internal::DecodeCanPacket(packet, frame, channel);
        ASSERT_EQ(frame.id, row.frame.id) << "the library passes the id on unchanged";
        EXPECT_EQ(canwire::tools::IdWiderThanFormat(frame), row.wide);

        // The id as received: 8 digits for an extended frame, at least 3 for a standard one.
        std::string id = row.idText;
        if (!frame.isExtended) id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 3));
        std::string table = "  can2  " + id + "   [" + std::to_string(frame.length) + "]  ";
        if (frame.isRemote) {
            table += "remote request";
        } else {
            for (int i = 0; i < frame.length; ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
                table += byte;
            }
            while (table.back() == ' ') table.pop_back();
        }
        if (row.wide) table += frame.isExtended ? "  (id wider than 29 bits)" : "  (id wider than 11 bits)";
        EXPECT_EQ(FormatTableLine(channel, frame), table);

        EXPECT_EQ(FormatLogLine(5, channel, frame), "(0.000005) can2 " + row.log);
        CanFrame parsed{};
        std::string error;
        ASSERT_TRUE(canwire::tools::ParseFrame(row.log, parsed, error)) << "the log line reads back: " << error;
        EXPECT_EQ(parsed.id, canwire::tools::IdOfFormat(frame));
        EXPECT_EQ(parsed.isExtended, frame.isExtended);
        EXPECT_EQ(parsed.isRemote, frame.isRemote);
        if (row.wide) {
            const std::string note = WideIdNote(channel, frame);
            EXPECT_NE(note.find("can2: a"), std::string::npos) << note;
            EXPECT_NE(note.find(row.idText), std::string::npos) << note;
            EXPECT_NE(note.find("(this one as " + row.log.substr(0, row.log.find('#')) + ")"), std::string::npos)
                << note;
        }
    }
}

TEST(FormatHostTime, SecondsAndMicrosAsCandumpPrintsThem) {
    EXPECT_EQ(FormatHostTime(1703255000123456), " (1703255000.123456)");
    // The fraction keeps its leading zeros: 7 microseconds are 000007, not 7.
    EXPECT_EQ(FormatHostTime(7), " (0.000007)");
}

TEST(FormatHostTime, DeltasAndDatesAsCandumpTdTzAndTA) {
    EXPECT_EQ(FormatHostDelta(1500000), " (001.500000)");
    EXPECT_EQ(FormatHostDelta(0), " (000.000000)");
    // Three digits are the minimum width for the seconds, not a limit: 1.5 s gives 001, while
    // 1234567 s keeps all seven digits. A negative difference, as in the next check, prints as
    // zero.
    EXPECT_EQ(FormatHostDelta(1234567890123), " (1234567.890123)");
    EXPECT_EQ(FormatHostDelta(-5), " (000.000000)");
    // The local date differs by time zone: the shape and the micros are fixed.
    const std::string date = FormatHostDate(1703255000123456);
    // Stops the test on a wrong length, because the substr and index checks below rely on it: with
    // fewer than 8 characters, size() - 8 would wrap around.
    ASSERT_EQ(date.size(), std::string(" (2023-12-22 14:23:20.123456)").size()) << date;
    EXPECT_EQ(date.substr(0, 4), " (20");
    EXPECT_EQ(date.substr(date.size() - 8), ".123456)");
    EXPECT_EQ(date[6], '-');
    EXPECT_EQ(date[12], ' ');
    EXPECT_EQ(date[15], ':');
}

TEST(FormatDeviceTime, HundredMicrosecondUnitsAsSeconds) {
    EXPECT_EQ(FormatDeviceTime(123456), " (12.3456)");
    EXPECT_EQ(FormatDeviceTime(7), " (0.0007)");
    // The largest 32-bit count: 4294967295 / 10000 is 429496.7295, printed with all four decimals
    // and no rounding.
    EXPECT_EQ(FormatDeviceTime(4294967295u), " (429496.7295)");
}

TEST(FormatLogLine, SecondsMicrosChannelAndFrame) {
    EXPECT_EQ(FormatLogLine(1703255000123456, 0, Frame(0x123, false, false, 2, {0x11, 0x22})),
              "(1703255000.123456) can0 123#1122");
    // 0x1ABCDE0 has seven digits and gains a leading zero because the frame is extended. For a
    // remote frame the length follows the R, and no data is written.
    EXPECT_EQ(FormatLogLine(5, 1, Frame(0x1ABCDE0, true, true, 2, {})), "(0.000005) can1 01ABCDE0#R2");
}

TEST(ErrorText, EveryCodeHasItsName) {
    struct Case {
        std::uint32_t code;
        const char* name;
        const char* logId;  // the log frame's identifier
    };
    // Each log identifier joins the SocketCAN error flag 20000000 with class bits: 004 for
    // controller trouble, 080 plus 008 for a bus error, 040 for bus off. A code without a mapping
    // keeps the flag alone.
    const Case cases[] = {
        {0x01, "overflow (code 0x01)", "20000004"},
        {0x02, "error warning (code 0x02)", "20000004"},
        {0x04, "bus error (code 0x04)", "20000088"},
        {0x20, "bus off (code 0x20)", "20000040"},
        {0x77, "unknown error (code 0x77)", "20000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrInfo info{};
        info.errorCode = c.code;
        info.errorData[0] = 0xC8;
        info.errorData[1] = 0x7F;
        info.errorData[2] = 0x80;
        EXPECT_EQ(FormatErrorTableLine(2, info), std::string("  can2  ERROR  ") + c.name + " data C8 7F 80");
        const std::string log = FormatErrorLogLine(1000000, 2, info);
        // The first 25 characters are 16 for the time and channel, 8 for the identifier and 1 for
        // '#'. The data behind them is compared in LogFramesFollowTheSharedTable.
        EXPECT_EQ(log.substr(0, 25), std::string("(1.000000) can2 ") + c.logId + "#") << log;
    }
}

// Every row of the shared table of error events: the packet decodes to the record,
// and the record's log line carries the SocketCAN frame of the table.
TEST(ErrorText, LogFramesFollowTheSharedTable) {
    const std::vector<ErrorEventRow> rows = ReadErrorEventTable(kErrorEventTable);
    ASSERT_GE(rows.size(), 10u);
    for (const ErrorEventRow& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint8_t packet[canwire::internal::CAN_PACKET_SIZE];
        canwire::internal::EncodeErrorPacket(row.channel, row.kind, row.detail, row.byte3, row.byte4, row.length, packet);
        ErrInfo info{};
        std::uint32_t channel = 99;
        canwire::internal::DecodeErrorPacket(packet, info, channel);
        EXPECT_EQ(channel, row.channel);
        if (!row.event) {
            EXPECT_EQ(info.errorCode, 0u);
            continue;
        }
        EXPECT_EQ(info.errorCode, row.code);
        EXPECT_EQ(info.errorData[0], row.data0);
        EXPECT_EQ(info.errorData[1], row.data1);
        EXPECT_EQ(info.errorData[2], row.data2);
        EXPECT_EQ(FormatErrorLogLine(0, row.channel, info),
                  "(0.000000) can" + std::to_string(row.channel) + " " + row.socketCanId + "#" + row.socketCanData);
    }
}

TEST(FormatReportLine, EveryFieldInHex) {
    // The values differ, so swapped fields would show. The first three print with eight hex
    // digits, the other six with four.
    DeviceReport report{1, 2, 0xDEADBEEF, 4, 5, 6, 7, 8, 0xFFFF};
    EXPECT_EQ(FormatReportLine(report), "  REPORT  00000001 00000002 DEADBEEF  0004 0005 0006 0007 0008 FFFF");
}

TEST(DescribeBoardInfo, DecodesTheRecord) {
    BoardInfo info{};
    info.channelCount = 4;
    std::memcpy(info.serial, "ABCDEFGHIJKLMNOPQRST", 20);  // full width, no NUL
    std::memcpy(info.peerText, "127.0.0.1:4001", 14);
    info.hasPeer = 1;
    info.workMode = 1;
    const auto lines = DescribeBoardInfo(info);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "channels: 4");
    EXPECT_EQ(lines[1], "serial: ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(lines[2], "peer: 127.0.0.1:4001");
    EXPECT_EQ(lines[3], "mode: server");

    // A zeroed record gives placeholders for serial and peer, and workMode 0 reads as client. The
    // lines keep their positions when a value is absent, so the same indexes apply.
    BoardInfo empty{};
    empty.channelCount = 2;
    const auto none = DescribeBoardInfo(empty);
    EXPECT_EQ(none[1], "serial: (not sent yet)");
    EXPECT_EQ(none[2], "peer: (none yet)");
    EXPECT_EQ(none[3], "mode: client");
}

TEST(FixedText, StopsAtNulAndEscapesUnprintableBytes) {
    // 'C' and 'D' lie behind the NUL and must not appear. In `full` there is no NUL, so the given
    // width alone ends the text.
    const char field[6] = {'A', '\x01', 'B', '\0', 'C', 'D'};
    EXPECT_EQ(FixedText(field, 6), "A\\x01B");
    const char full[3] = {'x', 'y', 'z'};
    EXPECT_EQ(FixedText(full, 3), "xyz");
}

}  // namespace
