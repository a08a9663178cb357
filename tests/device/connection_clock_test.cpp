// Unit tests of ConnectionClock: a simulated device whose clock runs at a chosen
// rate sends reads with network jitter and backlogs; the mapping must place every
// stamp near the moment its frame was sent, however late it is converted.
// Threading: test thread only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "device/connection_clock.h"

using canwire::internal::ConnectionClock;

namespace {

constexpr std::int64_t kSecond = 1000000;

// A device clock: host time (µs) -> its 32-bit stamp, running `ppm` fast from
// `startStamp` at host time `originUs`.
struct DeviceClockModel {
    double ppm = 0;
    std::uint32_t startStamp = 0;
    std::int64_t originUs = 0;
    std::uint32_t StampAt(std::int64_t hostUs) const {
        const double deviceUs = static_cast<double>(hostUs - originUs) * (1.0 + ppm * 1e-6);
        const auto ticks = static_cast<std::uint64_t>(std::llround(deviceUs / 100.0));
        return static_cast<std::uint32_t>(startStamp + ticks);  // wraps as the device's does
    }
};

// Feeds reads every `periodUs` from `fromUs` to `toUs`: each read's newest frame was
// sent at the read's moment and arrives 20..520 µs later.
void FeedReads(ConnectionClock& clock, const DeviceClockModel& device, std::int64_t fromUs, std::int64_t toUs,
         std::int64_t periodUs, std::mt19937& random) {
    std::uniform_int_distribution<int> jitter(20, 520);
    for (std::int64_t t = fromUs; t < toUs; t += periodUs) clock.Observe(device.StampAt(t), t + jitter(random));
}

// How far (µs) the mapping places a frame sent at `sentUs` from that moment.
std::int64_t ErrorAt(const ConnectionClock& clock, const DeviceClockModel& device, std::int64_t sentUs) {
    return ConnectionClock::HostTime(clock.Current(), device.StampAt(sentUs)) - sentUs;
}

}  // namespace

TEST(ConnectionClock, HasNoMappingBeforeTheFirstRead) {
    ConnectionClock clock;
    EXPECT_FALSE(clock.Ready());
    const ConnectionClock::Mapping m = clock.Current();
    EXPECT_EQ(m.deviceStamp, 0u);
    EXPECT_EQ(m.hostUs, 0);
    EXPECT_EQ(m.driftPpb, 0);
}

TEST(ConnectionClock, TheWorkedExampleOfItsHeader) {
    ConnectionClock clock;
    clock.Observe(1000, 10000300);
    clock.Observe(1100, 10010200);
    clock.Observe(1200, 10020900);
    const ConnectionClock::Mapping m = clock.Current();
    EXPECT_EQ(m.deviceStamp, 1200u);
    EXPECT_EQ(m.hostUs, 10020200);
    EXPECT_EQ(ConnectionClock::HostTime(m, 1000), 10000200);
}

TEST(ConnectionClock, ABacklogReadLateDoesNotPushTheMapping) {
    std::mt19937 random(1);
    ConnectionClock clock;
    const DeviceClockModel device{0, 5000, 0};
    FeedReads(clock, device, 0, 10 * kSecond, 10000, random);
    // Three seconds of frames pile up and arrive in one read, 3 s after the first.
    const std::int64_t backlogEnd = 13 * kSecond;
    for (std::int64_t t = 10 * kSecond; t < backlogEnd; t += 10000) clock.Observe(device.StampAt(t), backlogEnd + 2000);
    for (const std::int64_t sent : {std::int64_t{10 * kSecond}, std::int64_t{12 * kSecond}, backlogEnd - 10000}) {
        const std::int64_t error = ErrorAt(clock, device, sent);
        EXPECT_GE(error, 0) << sent;
        EXPECT_LT(error, 1000) << sent;
    }
}

struct DriftCase {
    const char* name;
    double ppm;
    std::uint32_t startStamp;
    std::int64_t durationUs;
    std::int64_t periodUs;
    std::int64_t boundUs;  // error allowed, now and for a frame converted 60 s late
};

class ConnectionClockDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(ConnectionClockDrift, StampsStayNearTheirSendingMoment) {
    const DriftCase& c = GetParam();
    std::mt19937 random(7);
    ConnectionClock clock;
    const DeviceClockModel device{c.ppm, c.startStamp, 0};
    FeedReads(clock, device, 0, c.durationUs, c.periodUs, random);
    for (const std::int64_t age : {std::int64_t{0}, std::int64_t{c.periodUs}, std::int64_t{60 * kSecond}}) {
        const std::int64_t sent = c.durationUs - c.periodUs - age;
        const std::int64_t error = ErrorAt(clock, device, sent);
        EXPECT_GT(error, -c.boundUs) << "frame sent " << age << " µs before the newest";
        EXPECT_LT(error, c.boundUs) << "frame sent " << age << " µs before the newest";
    }
    if (c.durationUs >= 600 * kSecond) {
        EXPECT_NEAR(clock.Current().driftPpb, c.ppm * 1000, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionClockDrift,
    ::testing::Values(
        DriftCase{"SteadyClockTwoMinutes", 0, 123456, 120 * kSecond, 10000, 1000},
        DriftCase{"FastClockTwoMinutes", 200, 1, 120 * kSecond, 10000, 1000},
        DriftCase{"SlowClockTwoMinutes", -200, 1, 120 * kSecond, 10000, 1000},
        DriftCase{"FastClockADay", 200, 77, 86400 * kSecond, 100000, 2000},
        DriftCase{"SlowClockADay", -200, 77, 86400 * kSecond, 100000, 2000},
        // The stamp wraps 5 s into the run, while the device clock runs fast.
        DriftCase{"WrapUnderAFastClock", 100, 0xFFFFFFFFu - 50000u, 120 * kSecond, 10000, 1000}),
    [](const ::testing::TestParamInfo<DriftCase>& param) { return std::string(param.param.name); });

TEST(ConnectionClock, FramesBeforeTheWrapMapBehindFramesAfterIt) {
    std::mt19937 random(3);
    ConnectionClock clock;
    const DeviceClockModel device{0, 0xFFFFFFFFu - 20000u, 0};  // wraps 2 s in
    FeedReads(clock, device, 0, 10 * kSecond, 10000, random);
    const ConnectionClock::Mapping m = clock.Current();
    ASSERT_LT(m.deviceStamp, 100000u);  // after the wrap
    const std::int64_t before = ConnectionClock::HostTime(m, device.StampAt(1 * kSecond));
    const std::int64_t after = ConnectionClock::HostTime(m, device.StampAt(3 * kSecond));
    EXPECT_NEAR(static_cast<double>(before), 1.0 * kSecond, 1000);
    EXPECT_NEAR(static_cast<double>(after), 3.0 * kSecond, 1000);
}

// Before a drift can be fitted, a clock 800 ppm slow must not be anchored seconds
// back: every second of the first ten, the newest frame maps within 1 ms.
TEST(ConnectionClock, ASlowClockIsFollowedFromTheFirstSeconds) {
    std::mt19937 random(11);
    ConnectionClock clock;
    const DeviceClockModel device{-800, 1000, 0};
    for (std::int64_t second = 1; second <= 10; ++second) {
        FeedReads(clock, device, (second - 1) * kSecond, second * kSecond, 10000, random);
        const std::int64_t error = ErrorAt(clock, device, second * kSecond - 10000);
        EXPECT_GT(error, -1000) << "after " << second << " s";
        EXPECT_LT(error, 1000) << "after " << second << " s";
    }
}
