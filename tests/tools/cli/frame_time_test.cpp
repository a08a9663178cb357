// Unit tests of the frame host-time helpers: the mapping's formula across the wrap
// and with drift, and the connection a frame names.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/cli/frame_time.h"

using canwire::cli::FrameConnection;
using canwire::cli::StampHostMicros;

namespace {

struct Case {
    const char* name;
    std::uint32_t deviceStamp;
    std::uint64_t hostTimeUs;
    std::int32_t driftPpb;
    std::uint32_t stamp;
    std::int64_t expected;
};

const Case kCases[] = {
    {"the worked example", 1000, 5000000, 0, 1020, 5002000},
    {"a stamp before the pair", 1000, 5000000, 0, 990, 4999000},
    {"across the wrap forward", 0xFFFFFFF0u, 5000000, 0, 0x10, 5003200},
    {"across the wrap backward", 0x10, 5000000, 0, 0xFFFFFFF0u, 4996800},
    // A device clock 200 ppm fast: 10 s of its time is 9.998 s of the host's.
    {"a fast device clock", 0, 100000000, 200000, 100000, 109998000},
    {"a slow device clock", 0, 100000000, -200000, 100000, 110002000},
};

TEST(FrameTime, StampsMapByTheFormula) {
    for (const Case& c : kCases) {
        ClockSync mapping{};
        mapping.deviceStamp = c.deviceStamp;
        mapping.serial = 1;
        mapping.hostTimeUs = c.hostTimeUs;
        mapping.driftPpb = c.driftPpb;
        EXPECT_EQ(StampHostMicros(mapping, c.stamp), c.expected) << c.name;
    }
}

TEST(FrameTime, AFrameNamesItsConnectionInItsReservedBytes) {
    CanFrame frame{};
    EXPECT_EQ(FrameConnection(frame), 1u);
    frame.reserved[1] = 0x02;
    EXPECT_EQ(FrameConnection(frame), 3u);
    frame.reserved[1] = 0x34;
    frame.reserved[2] = 0x12;
    EXPECT_EQ(FrameConnection(frame), 0x1235u);
}

}  // namespace
