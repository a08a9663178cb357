// ConnectionClock: how one connection's device time stamps map to host time, learnt
// from the arrival times of its reads.
// Threading: plain value; the receive thread feeds it, and the device copies its
// Mapping out under the device's clock lock.
//
// Design notes. The device stamps a frame in 100 µs units when it is on the bus and
// sends it at once, so a frame cannot arrive before (stamp + offset), where offset is
// the host time of device time 0; it arrives later by the network's and the host's
// delays, and much later when a backlog is read in one go. So the smallest
// (arrival − device time) seen is the best estimate of the offset. Taken over a
// sliding window (the last WINDOW_SEGMENTS segments of SEGMENT_US each), it follows a
// device clock that runs fast or slow; the drift is the slope of the segments'
// smallest offsets against device time, fitted over the long window (up to
// LONG_SEGMENTS segments of LONG_SEGMENT_US), and each window segment's offset is
// carried forward along that slope before the smallest is chosen. Until enough
// segments are complete for a fit (the first few seconds), only the newest segment
// anchors the mapping, so that a slow device clock is not anchored seconds
// back.
// Stamps are 32 bits and wrap every 4.97 days: each is unwrapped against the newest
// one by its signed 32-bit distance, which holds while reads are less than 2.48 days
// of device time apart.
// Example: reads arriving at host 10.000300 s, 10.010200 s and 10.020900 s whose
// newest stamps are 1000, 1100 and 1200 (0.1 s, 0.11 s, 0.12 s of device time) give
// offsets 9.9003, 9.9002 and 9.9009 s: stamp 1200 maps to 10.0202 s, 0.7 ms before
// it was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace canwire::internal {

class ConnectionClock {
public:
    static constexpr std::int64_t SEGMENT_US = 1000000;        // 1 s of host time
    static constexpr std::size_t WINDOW_SEGMENTS = 32;         // anchor window: 32 s
    static constexpr std::int64_t LONG_SEGMENT_US = 60000000;  // 1 min of host time
    static constexpr std::size_t LONG_SEGMENTS = 64;           // drift window: about 1 h
    static constexpr std::int64_t STAMP_US = 100;              // one device tick

    struct Mapping {
        std::uint32_t deviceStamp = 0;  // the newest stamp seen, as the device sent it
        std::int64_t hostUs = 0;        // its host time, on the clock of Observe's arrivals
        std::int32_t driftPpb = 0;      // device rate minus host rate, parts per 10^9
    };

    // One read: `newestStamp` is the newest (largest) non-zero stamp among the frames
    // of one read, `arrivalUs` the host time the read completed (µs, any epoch, never
    // going back). Stamp 0 (no stamp) must not be passed.
    void Observe(std::uint32_t newestStamp, std::int64_t arrivalUs);
    bool Ready() const { return observed; }
    // The mapping now; all zero before the first Observe.
    Mapping Current() const;
    // Host time (same clock as the arrivals) of a stamp, by the mapping's formula:
    // hostUs + (int32_t)(stamp - deviceStamp) * 100 * (1 - driftPpb / 1e9).
    static std::int64_t HostTime(const Mapping& mapping, std::uint32_t stamp);

private:
    struct Point {
        std::int64_t deviceUs = 0;  // unwrapped device time
        std::int64_t offsetUs = 0;  // arrival - deviceUs
    };
    struct Segment {
        std::int64_t startUs = 0;  // host time the segment began
        Point lowest;              // the point with the smallest offset in it
    };
    template <std::size_t N>
    struct Ring {
        std::array<Segment, N> segments{};
        std::size_t count = 0;  // segments held, the newest last
        std::size_t next = 0;   // where the next segment goes
        Segment& Newest() { return segments[(next + N - 1) % N]; }
        const Segment& At(std::size_t i) const { return segments[(next + N - count + i) % N]; }  // 0 = oldest
        void Add(std::int64_t arrivalUs, const Point& point, std::int64_t lengthUs);
    };

    // Fits d(offset)/d(device time), which is -(drift); false (slope 0) while too
    // few segments are complete.
    bool Fit(double& fittedSlope) const;

    bool observed = false;
    std::uint32_t newestRaw = 0;
    std::int64_t newestUnwrapped = 0;  // in ticks
    Ring<WINDOW_SEGMENTS> window;
    Ring<LONG_SEGMENTS> longWindow;
    double slope = 0.0;   // refreshed when a long segment or a window segment begins
    bool fitted = false;  // whether `slope` comes from a fit
};

}  // namespace canwire::internal
