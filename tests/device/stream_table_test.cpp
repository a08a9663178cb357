// The stream table alone: slots reused last-freed first, serials counting every
// connection of a start, clocks made on demand and freed with their stream.
#include <gtest/gtest.h>

#include "device/stream_table.h"

namespace canwire::internal::testing {
namespace {

TEST(StreamTable, SlotsAreReusedAndSerialsCountEveryConnection) {
    StreamTable table;
    EXPECT_EQ(table.Find(0), nullptr);
    const ConnectionSlot a = table.Open("10.0.0.1:1");
    const ConnectionSlot b = table.Open("10.0.0.2:1");
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(table.Count(), 2u);
    table.Close(a);
    EXPECT_EQ(table.Find(a), nullptr);
    EXPECT_NE(table.Find(b), nullptr);
    table.Close(a);  // a second close of a free slot changes nothing
    table.Close(7);  // nor one of a slot never used
    EXPECT_EQ(table.Count(), 1u);
    const ConnectionSlot c = table.Open("10.0.0.3:1");
    EXPECT_EQ(c, a);  // the freed slot first
    EXPECT_EQ(table.Serial(b), 2u);
    EXPECT_EQ(table.Serial(c), 3u);
    EXPECT_EQ(table.Open("10.0.0.4:1"), 2u);
}

TEST(StreamTable, AClockLivesAsLongAsItsStream) {
    StreamTable table;
    const ConnectionSlot slot = table.Open("k");
    ConnectionClock& clock = table.Clock(slot);
    clock.Observe(1000, 5000000);
    EXPECT_EQ(&table.Clock(slot), &clock);  // made once
    EXPECT_EQ(table.Clock(slot).Current().deviceStamp, 1000u);
    table.Close(slot);
    ASSERT_EQ(table.Open("k"), slot);
    EXPECT_EQ(table.Clock(slot).Current().deviceStamp, 0u);  // the next connection's clock is new
}

TEST(StreamTable, FreeEmptiesAndRestartSerialsCountsFromOne) {
    StreamTable table;
    for (int n = 0; n < 5; ++n) table.Open("k");
    table.Free();
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_EQ(table.Serial(table.Open("k")), 6u);  // serials run on within a start
    table.Free();
    table.RestartSerials();
    const ConnectionSlot slot = table.Open("k");
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(table.Serial(slot), 1u);
}

}  // namespace
}  // namespace canwire::internal::testing
