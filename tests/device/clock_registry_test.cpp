// The clock registry alone: type 15 records by serial, the newest for serial 0, and
// the least recently published mapping leaving first when the registry is full.
#include <gtest/gtest.h>

#include <cstring>

#include "canwire/canwire.h"
#include "device/clock_registry.h"

namespace canwire::internal::testing {
namespace {

ConnectionClock::Mapping At(std::uint32_t stamp) {
    ConnectionClock::Mapping mapping;
    mapping.deviceStamp = stamp;
    mapping.hostUs = 1000;
    mapping.driftPpb = -7;
    return mapping;
}

// The record type 15 writes for `serial`; `found` says whether the get succeeded.
ClockSync Read(const ClockRegistry& registry, std::uint32_t serial, bool& found) {
    ClockSync record;
    std::memset(&record, 0xEE, sizeof record);
    record.serial = serial;
    found = registry.Read(&record);
    return record;
}

TEST(ClockRegistry, ReadsBySerialAndNewest) {
    ClockRegistry registry;
    bool found = false;
    ClockSync none = Read(registry, 0, found);
    EXPECT_TRUE(found);  // serial 0 with nothing published: an all-zero record
    EXPECT_EQ(none.serial, 0u);
    EXPECT_EQ(none.deviceStamp, 0u);
    EXPECT_EQ(none.hostTimeUs, 0u);
    Read(registry, 4, found);
    EXPECT_FALSE(found);

    registry.Publish(4, At(400));
    registry.Publish(9, At(900));
    registry.Publish(4, At(401));  // a later publish replaces the mapping
    const ClockSync four = Read(registry, 4, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(four.serial, 4u);
    EXPECT_EQ(four.deviceStamp, 401u);
    EXPECT_EQ(four.driftPpb, -7);
    EXPECT_NE(four.hostTimeUs, 0u);
    const ClockSync newest = Read(registry, 0, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(newest.serial, 9u);  // the highest serial, not the last published
    EXPECT_EQ(registry.Size(), 2u);
    registry.Clear();
    EXPECT_EQ(registry.Size(), 0u);
    Read(registry, 9, found);
    EXPECT_FALSE(found);
}

TEST(ClockRegistry, TheLeastRecentlyHeardLeavesFirst) {
    ClockRegistry registry(3);
    registry.Publish(1, At(1));
    registry.Publish(2, At(2));
    registry.Publish(3, At(3));
    registry.Publish(1, At(11));  // 1 heard again: 2 is now the least recent
    registry.Publish(4, At(4));
    EXPECT_EQ(registry.Size(), 3u);
    bool found = false;
    Read(registry, 2, found);
    EXPECT_FALSE(found);
    for (std::uint32_t serial : {1u, 3u, 4u}) {
        Read(registry, serial, found);
        EXPECT_TRUE(found) << serial;
    }
    registry.Publish(5, At(5));  // then 3 goes
    Read(registry, 3, found);
    EXPECT_FALSE(found);
    Read(registry, 1, found);
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace canwire::internal::testing
