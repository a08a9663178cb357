// Unit tests of FrameClock: per-frame host times from the device's time stamps,
// tied to the host clock at the connection's first read.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/cli/frame_clock.h"

using canwire::cli::FrameClock;

namespace {

constexpr std::int64_t kSecond = 1000000;
constexpr std::int64_t kBase = 1703255000 * kSecond;  // a host time, µs since 1970

// One read: frames with these stamps (0: none), polled at `polled`.
std::vector<std::int64_t> Read(FrameClock& clock, std::uint32_t channel, const std::vector<std::uint32_t>& stamps,
                               std::int64_t polled) {
    std::vector<CanFrame> frames(stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        frames[i].timestamp = stamps[i];
        frames[i].hasTimestamp = stamps[i] != 0 ? 1 : 0;
    }
    std::vector<std::int64_t> times(stamps.size());
    clock.HostTimes(channel, frames.data(), static_cast<std::uint32_t>(frames.size()), polled, times.data());
    return times;
}

using Times = std::vector<std::int64_t>;

TEST(FrameClock, FramesOfOneReadKeepTheirOwnTimes) {
    FrameClock clock;
    // Three frames 1 ms apart on the device, taken by one poll: the newest was there
    // by the poll, the others came before it; not one time for all.
    EXPECT_EQ(Read(clock, 0, {1000, 1010, 1020}, kBase), (Times{kBase - 2000, kBase - 1000, kBase}));
    // Later polls follow the device's clock, not the poll time.
    EXPECT_EQ(Read(clock, 0, {11020, 11030}, kBase + kSecond + 4000), (Times{kBase + kSecond, kBase + kSecond + 1000}));
    // Another channel of the same device shares its clock, also a little back in time.
    EXPECT_EQ(Read(clock, 1, {11010}, kBase + kSecond + 5000), (Times{kBase + kSecond - 1000}));
}

TEST(FrameClock, FramesWithoutAStampGetTheirPollTime) {
    FrameClock clock;
    EXPECT_EQ(Read(clock, 0, {0, 500, 0}, kBase + 10), (Times{kBase + 10, kBase + 10, kBase + 10}));
    EXPECT_EQ(Read(clock, 0, {0, 510}, kBase + 5000), (Times{kBase + 5000, kBase + 1010}));
}

// The tie may be late (the first read had waited in the queue): a later frame that
// would land after its own poll shows it, and the tie moves back, so that no frame
// is ever placed after the moment it was polled.
TEST(FrameClock, ALateTieMovesBackAndNoFrameComesAfterItsPoll) {
    FrameClock clock;
    EXPECT_EQ(Read(clock, 0, {100}, kBase + 9000), (Times{kBase + 9000}));    // had waited 9 ms unseen
    EXPECT_EQ(Read(clock, 0, {200}, kBase + 10000), (Times{kBase + 10000}));  // would be 19 ms
    EXPECT_EQ(Read(clock, 0, {300}, kBase + 50000), (Times{kBase + 20000}));
}

// A time stamp going back on a channel: the device's clock started again (another
// device, or a restart), so the clock ties again, at the newest frame of that clock.
TEST(FrameClock, AStampGoingBackOnAChannelTiesAgain) {
    FrameClock clock;
    EXPECT_EQ(Read(clock, 0, {5000000, 5000100}, kBase), (Times{kBase - 10000, kBase}));
    const std::int64_t later = kBase + 3 * kSecond;
    EXPECT_EQ(Read(clock, 0, {5000200, 30, 40}, later), (Times{kBase + 10000, later - 1000, later}));
    EXPECT_EQ(Read(clock, 0, {50}, later + 5000), (Times{later + 1000}));
}

// The 32-bit clock wraps after 2^32 units (4.97 days) under a running dump.
TEST(FrameClock, TheDeviceClockMayWrap) {
    FrameClock clock;
    std::int64_t host = kBase;
    std::uint32_t stamp = 0xF0000001u;
    EXPECT_EQ(Read(clock, 0, {stamp}, host), (Times{host}));
    // One frame every 2^28 units (about 7.5 hours) for almost four days: through
    // the wrap, and further from the tie than a signed distance reaches.
    for (int i = 0; i < 12; ++i) {
        stamp += 1u << 28;
        host += static_cast<std::int64_t>(1u << 28) * 100;
        EXPECT_EQ(Read(clock, 0, {stamp}, host + 5000), (Times{host})) << i;
    }
}

}  // namespace
