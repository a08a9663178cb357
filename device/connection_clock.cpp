// ConnectionClock (see connection_clock.h). Threading: plain value, one thread at a
// time.
#include "device/connection_clock.h"

#include <cmath>
#include <limits>

namespace canwire::internal {

namespace {
// Fewest complete segments a slope is fitted over; with fewer the drift counts as 0,
// and the mapping is anchored in the newest UNFITTED_SEGMENTS segments only.
constexpr std::size_t MIN_FIT_SEGMENTS = 4;
constexpr std::size_t UNFITTED_SEGMENTS = 1;
// Drifts beyond this are not a clock's (crystals are good to about 100 ppm): a fit
// that says more saw a disturbed network, and the drift is held at this bound.
constexpr double MAX_DRIFT = 1000e-6;
}  // namespace

template <std::size_t N>
void ConnectionClock::Ring<N>::Add(std::int64_t arrivalUs, const Point& point, std::int64_t lengthUs) {
    if (count != 0 && arrivalUs - Newest().startUs < lengthUs) {
        if (point.offsetUs < Newest().lowest.offsetUs) Newest().lowest = point;
        return;
    }
    segments[next] = Segment{arrivalUs, point};
    next = (next + 1) % N;
    if (count < N) ++count;
}

void ConnectionClock::Observe(std::uint32_t newestStamp, std::int64_t arrivalUs) {
    if (!observed) {
        observed = true;
        newestRaw = newestStamp;
        newestUnwrapped = newestStamp;
    }
    // Unwrapped against the newest stamp; a stamp behind it (another channel's older
    // frame read later) is placed behind it and does not move it back.
    const std::int64_t ticks = newestUnwrapped + static_cast<std::int32_t>(newestStamp - newestRaw);
    if (ticks > newestUnwrapped) {
        newestUnwrapped = ticks;
        newestRaw = newestStamp;
    }
    Point point;
    point.deviceUs = ticks * STAMP_US;
    point.offsetUs = arrivalUs - point.deviceUs;
    const std::size_t windowBefore = window.next;
    const std::size_t longBefore = longWindow.next;
    window.Add(arrivalUs, point, SEGMENT_US);
    longWindow.Add(arrivalUs, point, LONG_SEGMENT_US);
    // A new segment means an earlier one is now complete: fit again (at most once a
    // second, so a read costs a few comparisons).
    if (window.next != windowBefore || longWindow.next != longBefore) fitted = Fit(slope);
}

bool ConnectionClock::Fit(double& fittedSlope) const {
    // Least squares over the smallest offsets of the complete segments (all but the
    // newest) of the long window, or of the short one while the long one holds too few.
    double sumD = 0, sumO = 0, sumDD = 0, sumDO = 0;
    std::size_t n = 0;
    auto fit = [&](auto& ring) {
        if (ring.count < MIN_FIT_SEGMENTS + 1) return false;
        const double originD = static_cast<double>(ring.At(0).lowest.deviceUs);
        const double originO = static_cast<double>(ring.At(0).lowest.offsetUs);
        for (std::size_t i = 0; i + 1 < ring.count; ++i) {
            const double d = static_cast<double>(ring.At(i).lowest.deviceUs) - originD;
            const double o = static_cast<double>(ring.At(i).lowest.offsetUs) - originO;
            sumD += d;
            sumO += o;
            sumDD += d * d;
            sumDO += d * o;
            ++n;
        }
        return true;
    };
    fittedSlope = 0.0;
    if (!fit(longWindow) && !fit(window)) return false;
    const double count = static_cast<double>(n);
    const double denominator = count * sumDD - sumD * sumD;
    if (denominator <= 0) return false;
    const double value = (count * sumDO - sumD * sumO) / denominator;
    fittedSlope = value > MAX_DRIFT ? MAX_DRIFT : value < -MAX_DRIFT ? -MAX_DRIFT : value;
    return true;
}

ConnectionClock::Mapping ConnectionClock::Current() const {
    Mapping mapping;
    if (!observed) return mapping;
    const std::int64_t newestUs = newestUnwrapped * STAMP_US;
    // Each window segment's smallest offset, carried along the slope to the newest
    // stamp; the smallest of them anchors the mapping.
    // Until a drift is fitted, only the newest segments count: a clock that runs slow
    // would otherwise be anchored at the oldest, by its drift times the window.
    const std::size_t from = fitted || window.count <= UNFITTED_SEGMENTS ? 0 : window.count - UNFITTED_SEGMENTS;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = from; i < window.count; ++i) {
        const Point& p = window.At(i).lowest;
        const double carried = static_cast<double>(p.offsetUs) + slope * static_cast<double>(newestUs - p.deviceUs);
        const auto offset = static_cast<std::int64_t>(std::llround(carried));
        if (offset < best) best = offset;
    }
    mapping.deviceStamp = newestRaw;
    mapping.hostUs = newestUs + best;
    // offset = host - device falls by drift per unit of device time.
    mapping.driftPpb = static_cast<std::int32_t>(std::llround(-slope * 1e9));
    return mapping;
}

std::int64_t ConnectionClock::HostTime(const Mapping& mapping, std::uint32_t stamp) {
    const double deviceUs = static_cast<double>(static_cast<std::int32_t>(stamp - mapping.deviceStamp)) * STAMP_US;
    const double hostUs = deviceUs * (1.0 - static_cast<double>(mapping.driftPpb) / 1e9);
    return mapping.hostUs + static_cast<std::int64_t>(std::llround(hostUs));
}

}  // namespace canwire::internal
