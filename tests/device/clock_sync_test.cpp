// The clock mapping of a device (reference type 15) and the connection tag of its
// frames, with a fake service: each connection has its own serial and mapping, the
// frames say which connection brought them, and the mapping of an ended connection
// is still there for frames read late.
// Threading: test thread only (it plays the service's receive thread).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "packets.h"

namespace canwire::internal::testing {
namespace {

// Microseconds since the epoch on the system clock, the same scale as ClockSync.hostTimeUs. The
// tests read it on both sides of a delivery to bound the mapped host time.
std::int64_t WallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Joins `count` packets into one delivery, with ids rising from 0x100 and stamps 10 ticks apart.
// HostTime counts a tick as 100 us, so neighbours are 1 ms apart: Frames(0, 900000, 5) ends at
// stamp 900040.
Bytes Frames(std::uint32_t channel, std::uint32_t firstStamp, std::uint32_t count) {
    Bytes out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes packet = CanPkt(channel, 0x100 + i, 0, firstStamp + i * 10);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

// Takes what is queued, with a wait argument of 0, and shrinks the vector to the count received.
// One call returns at most 64 frames, so a test must not queue more than that before it.
std::vector<CanFrame> Take(Device& dev, std::uint32_t channel) {
    std::vector<CanFrame> frames(64);
    frames.resize(dev.Receive(channel, frames.data(), static_cast<std::uint32_t>(frames.size()), 0));
    return frames;
}

// The connection tag is 16 bits, low byte in reserved[1] and high byte in reserved[2], and holds
// the serial minus 1. Bytes 01 00 give tag 1, which is serial 2.
std::uint32_t Tag(const CanFrame& frame) {
    return static_cast<std::uint32_t>(frame.reserved[1]) | static_cast<std::uint32_t>(frame.reserved[2]) << 8;
}

// `out.serial` is an input as well as an output, so it is set after the fill. The 0xEE fill makes
// a field that the call leaves unwritten show up in the zero checks.
bool GetClock(Device& dev, std::uint32_t serial, ClockSync& out) {
    std::memset(&out, 0xEE, sizeof out);
    out.serial = serial;
    return dev.GetReference(CANWIRE_REF_CLOCK, &out);
}

// Maps a device stamp to host microseconds. The difference is taken in 32 bits and read as signed,
// so older stamps give negative offsets and a wrapped counter still works. With no drift, stamp
// 900000 against deviceStamp 900040 is -40 ticks, or -4000 us; a positive drift shortens the
// distance.
std::int64_t HostTime(const ClockSync& c, std::uint32_t stamp) {
    return static_cast<std::int64_t>(c.hostTimeUs) +
           static_cast<std::int64_t>(static_cast<double>(static_cast<std::int32_t>(stamp - c.deviceStamp)) * 100.0 *
                                     (1.0 - c.driftPpb / 1e9));
}

TEST(ClockSync, NothingIsMappedBeforeAStampedFrame) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    ClockSync c;
    // Serial 0 asks for the newest mapping. With none it still succeeds and gives an all-zero
    // record, unlike a named serial, which fails.
    ASSERT_TRUE(GetClock(dev, 0, c));
    EXPECT_EQ(c.serial, 0u);
    EXPECT_EQ(c.deviceStamp, 0u);
    EXPECT_EQ(c.hostTimeUs, 0u);
    EXPECT_EQ(c.driftPpb, 0);
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_FALSE(GetClock(dev, 1, c));  // no such connection yet
    // A frame without a stamp maps nothing either.
    const ConnectionSlot slot = fake->Open("10.0.0.7:502");
    fake->Deliver(slot, "10.0.0.7:502", CanPkt(0, 0x10));
    ASSERT_TRUE(GetClock(dev, 0, c));
    EXPECT_EQ(c.serial, 0u);
}

TEST(ClockSync, EachConnectionKeepsItsOwnSerialAndMapping) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const std::string key = "10.0.0.7:502";
    const std::int64_t before = WallMicros();

    ConnectionSlot slot = fake->Open(key);
    fake->Deliver(slot, key, Frames(0, 900000, 5));  // newest stamp 900040
    fake->Close(slot, key);
    // The device restarted: the next connection's clock begins near 0.
    slot = fake->Open(key);
    fake->Deliver(slot, key, Frames(0, 20, 3));  // newest stamp 40
    const std::int64_t after = WallMicros();

    // Frames of the closed connection stay queued, so one read returns its 5 and then the 3 of the
    // next.
    const std::vector<CanFrame> frames = Take(dev, 0);
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].reserved[0], 0) << i;
        EXPECT_EQ(Tag(frames[i]), i < 5 ? 0u : 1u) << i;  // serial - 1
    }

    ClockSync newest, first, second;
    ASSERT_TRUE(GetClock(dev, 0, newest));
    ASSERT_TRUE(GetClock(dev, 1, first));
    ASSERT_TRUE(GetClock(dev, 2, second));
    // The assignment yields `newest`, so the failing call can only overwrite that record; `first`
    // and `second` stay intact for the checks below, and `newest` is fetched again.
    EXPECT_FALSE(GetClock(dev, 3, newest = second));
    ASSERT_TRUE(GetClock(dev, 0, newest));
    EXPECT_EQ(newest.serial, 2u);
    EXPECT_EQ(newest.deviceStamp, 40u);
    EXPECT_EQ(first.serial, 1u);
    EXPECT_EQ(first.deviceStamp, 900040u);
    EXPECT_EQ(second.deviceStamp, 40u);
    // Each connection's newest frame maps into the delivery (the bound is generous:
    // a busy machine may pause the test anywhere), the others 1 ms apart before it,
    // as the device stamped them.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ClockSync& c = Tag(frames[i]) == 0 ? first : second;
        const std::int64_t host = HostTime(c, frames[i].timestamp);
        // How long before its connection's newest frame this one was stamped, in us. Indexes 4 and
        // 7 are the newest ones: i = 1 gives 3000, i = 5 gives 2000.
        const std::int64_t behindNewest = (i < 5 ? 4 - static_cast<std::int64_t>(i) : 7 - static_cast<std::int64_t>(i)) * 1000;
        EXPECT_GE(host + behindNewest, before - 1000) << i;
        EXPECT_LE(host + behindNewest, after + 1000) << i;
        // An exact comparison: with a positive drift, the step past the newest frame would
        // truncate to 999.
        EXPECT_EQ(HostTime(c, frames[i].timestamp + 10) - host, 1000) << i;
    }
}

TEST(ClockSync, FramesReadLateKeepTheirArrivalTime) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const std::string key = "10.0.0.7:502";
    const ConnectionSlot slot = fake->Open(key);
    const std::int64_t before = WallMicros();
    fake->Deliver(slot, key, Frames(0, 5000, 4));
    // Taken before the sleep, so the 1 ms margin of the upper bound stays far below the 400 ms
    // pause.
    const std::int64_t delivered = WallMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::vector<CanFrame> frames = Take(dev, 0);
    ASSERT_EQ(frames.size(), 4u);
    ClockSync c;
    ASSERT_TRUE(GetClock(dev, 0, c));
    const std::int64_t host = HostTime(c, frames.back().timestamp);
    EXPECT_GE(host, before - 1000);
    EXPECT_LE(host, delivered + 1000);  // not the moment of the read, 400 ms later
}

TEST(ClockSync, DevicesOfAServerAreToldApartAndARestartNumbersAfresh) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(1));
    const ConnectionSlot a = fake->Open("10.0.0.7:502");
    const ConnectionSlot b = fake->Open("10.0.0.8:502");
    fake->Deliver(a, "10.0.0.7:502", Frames(1, 100, 2));
    fake->Deliver(b, "10.0.0.8:502", Frames(1, 7000000, 2));
    // The first connection speaks again after the second: its frame must carry tag 0 again, and
    // only its own mapping moves, from stamp 110 to 200.
    fake->Deliver(a, "10.0.0.7:502", Frames(1, 200, 1));
    std::vector<CanFrame> frames = Take(dev, 1);
    ASSERT_EQ(frames.size(), 5u);
    const std::uint32_t tags[] = {0, 0, 1, 1, 0};
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(Tag(frames[i]), tags[i]) << i;
    ClockSync c;
    ASSERT_TRUE(GetClock(dev, 1, c));
    EXPECT_EQ(c.deviceStamp, 200u);
    ASSERT_TRUE(GetClock(dev, 2, c));
    EXPECT_EQ(c.deviceStamp, 7000010u);

    // A reset and start forget the old mappings and begin the serials at 1 again, so the same
    // address comes back with tag 0.
    ASSERT_TRUE(dev.ResetChannel(1));
    ASSERT_TRUE(dev.StartChannel(1));
    ASSERT_TRUE(GetClock(dev, 0, c));
    EXPECT_EQ(c.serial, 0u);
    const ConnectionSlot again = fake->Open("10.0.0.7:502");
    fake->Deliver(again, "10.0.0.7:502", Frames(1, 300, 1));
    frames = Take(dev, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Tag(frames[0]), 0u);
    ASSERT_TRUE(GetClock(dev, 0, c));
    EXPECT_EQ(c.serial, 1u);
    EXPECT_EQ(c.deviceStamp, 300u);
}

TEST(ClockSync, ALiveConnectionKeepsItsMappingWhileManyOthersComeAndGo) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const ConnectionSlot live = fake->Open("10.0.0.1:1");
    fake->Deliver(live, "10.0.0.1:1", Frames(0, 100, 1));
    // The live connection is serial 1, so pass n opens serial n + 2, and the last pass, 1499,
    // opens 1501.
    for (std::uint32_t n = 0; n < 1500; ++n) {
        const std::string key = "10.0.1." + std::to_string(n % 250) + ":" + std::to_string(1000 + n);
        const ConnectionSlot other = fake->Open(key);
        fake->Deliver(other, key, Frames(0, 5000 + n, 1));
        fake->Close(other, key);
        // These repeats keep serial 1 recently heard, so that it is not the one to make room. The
        // last comes at n = 1400 with stamp 1600.
        if (n % 100 == 0) fake->Deliver(live, "10.0.0.1:1", Frames(0, 200 + n, 1));
        // Empties the frame queue on each pass; the mappings must outlive this.
        dev.ClearBuffer(0);
    }
    ClockSync c;
    ASSERT_TRUE(GetClock(dev, 1, c));
    EXPECT_EQ(c.deviceStamp, 1600u);        // the live connection's newest stamp
    EXPECT_FALSE(GetClock(dev, 2, c));      // the first of the others made room
    ASSERT_TRUE(GetClock(dev, 1501, c));    // the newest is there
    EXPECT_EQ(c.deviceStamp, 5000u + 1499u);
    ASSERT_TRUE(GetClock(dev, 0, c));
    EXPECT_EQ(c.serial, 1501u);
}

TEST(ClockSync, TheMappingHeardFromLeastRecentlyMakesRoom) {
    FakeService* fake = nullptr;
    Device dev(47, 0, FakeOptions(&fake));
    ASSERT_TRUE(dev.StartChannel(0));
    const ConnectionSlot live = fake->Open("10.0.0.1:1");  // serial 1, stays open
    fake->Deliver(live, "10.0.0.1:1", Frames(0, 100, 1));
    const auto visit = [&](std::uint32_t stamp) {  // the next serial, heard from once
        const ConnectionSlot slot = fake->Open("10.0.0.2:2");
        fake->Deliver(slot, "10.0.0.2:2", Frames(0, stamp, 1));
        fake->Close(slot, "10.0.0.2:2");
        dev.ClearBuffer(0);
    };
    const auto kept = static_cast<std::uint32_t>(Device::KEPT_CLOCKS);
    // Fills the store exactly: serial 1 and the visits 2 to `kept` make `kept` mappings, so
    // nothing has left yet.
    for (std::uint32_t serial = 2; serial <= kept; ++serial) visit(serial);
    // Without this delivery serial 1 would be the least recently heard and leave on the next
    // visit, although its connection is open.
    fake->Deliver(live, "10.0.0.1:1", Frames(0, 150, 1));  // 1 is now the most recent
    visit(7000);  // serial kept + 1: 2 makes room
    visit(7001);  // and then 3
    ClockSync c;
    ASSERT_TRUE(GetClock(dev, 1, c));
    EXPECT_EQ(c.deviceStamp, 150u);
    EXPECT_FALSE(GetClock(dev, 2, c));
    EXPECT_FALSE(GetClock(dev, 3, c));
    std::uint32_t held = 0;
    // Asks for every serial given out so far. Of `kept` + 2, just 2 and 3 have left, so `kept`
    // must answer.
    for (std::uint32_t serial = 1; serial <= kept + 2; ++serial) held += GetClock(dev, serial, c) ? 1u : 0u;
    EXPECT_EQ(held, kept);
    ASSERT_TRUE(GetClock(dev, kept + 2, c));
    EXPECT_EQ(c.deviceStamp, 7001u);
}

}  // namespace
}  // namespace canwire::internal::testing
