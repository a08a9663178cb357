// Report payloads and the hex rendering of serial bytes.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "protocol/hex.h"
#include "protocol/report_codec.h"

namespace canwire::internal::testing {
namespace {

// Checks the report payload codec and the hex text helper, two independent pieces. A report is 24
// bytes: three 32-bit values, then six 16-bit ones, all big-endian. Distinct byte values reveal a
// swapped field or byte order, and encoding the result again must restore the payload.
TEST(Report, DecodesBigEndianFieldsInPayloadOrder) {
    const Bytes payload = H("00 00 00 01 11 22 33 44 A0 B0 C0 D0 01 02 03 04 05 06 07 08 09 0A FF FE");
    DeviceReport report;
    ASSERT_TRUE(DecodeReport(payload.data(), payload.size(), report));
    EXPECT_EQ(report.dword0, 1u);
    EXPECT_EQ(report.dword1, 0x11223344u);
    EXPECT_EQ(report.dword2, 0xA0B0C0D0u);
    EXPECT_EQ(report.word0, 0x0102);
    EXPECT_EQ(report.word1, 0x0304);
    EXPECT_EQ(report.word2, 0x0506);
    EXPECT_EQ(report.word3, 0x0708);
    EXPECT_EQ(report.word4, 0x090A);
    EXPECT_EQ(report.word5, 0xFFFE);

    Bytes again(REPORT_PAYLOAD_SIZE);
    EncodeReport(report, again.data());
    EXPECT_EQ(again, payload);
}

TEST(Report, RefusesAShortPayloadAndIgnoresExtraBytes) {
    Bytes payload(REPORT_PAYLOAD_SIZE + 8, 0x42);
    DeviceReport report;
    // The 0x77 fill lets the test see that a refused payload, one byte short at 23, leaves the
    // record as it was.
    std::memset(&report, 0x77, sizeof report);
    EXPECT_FALSE(DecodeReport(payload.data(), 23, report));
    EXPECT_EQ(report.dword0, 0x77777777u) << "nothing written";
    EXPECT_TRUE(DecodeReport(payload.data(), payload.size(), report));
    // word5 sits in bytes 22 and 23, the last the decoder needs; the eight after them are ignored.
    EXPECT_EQ(report.word5, 0x4242);
}

TEST(BytesToHex, RendersUpperCaseDigitPairs) {
    const Bytes bytes = H("01 AB 00 FF 9c");
    struct Case {
        const std::uint8_t* bytes;
        std::int32_t count;
        const char* expected;
    };
    // A zero or negative count and a null pointer each give an empty string, the null even with a
    // count of 4.
    const Case cases[] = {
        {bytes.data(), 2, "01AB"}, {bytes.data(), 5, "01AB00FF9C"}, {bytes.data(), 0, ""},
        {bytes.data(), -1, ""},    {nullptr, 4, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(BytesToHex(c.bytes, c.count), c.expected) << c.count;
}

}  // namespace
}  // namespace canwire::internal::testing
