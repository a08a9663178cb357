// FrameClock (see frame_clock.h). Threading: plain value, one thread.
#include "tools/cli/frame_clock.h"

namespace canwire::cli {

namespace {

constexpr std::int64_t kMicrosPerStamp = 100;
// Distances on the device's clock are taken as signed 32-bit differences, which
// hold for about 2.5 days either way; the tie moves forward long before that, so
// that the 32-bit clock may wrap (every 4.97 days) under a running dump.
constexpr std::int32_t kRetieAfterStamps = 1 << 30;  // about 29.8 hours

std::int32_t StampsBetween(std::uint32_t from, std::uint32_t to) { return static_cast<std::int32_t>(to - from); }

}  // namespace

void FrameClock::Tie(std::uint32_t stamp, std::int64_t hostMicros) {
    tied = true;
    tieStamp = stamp;
    tieMicros = hostMicros;
}

std::uint32_t FrameClock::NewestOfRun(const CanFrame* frames, std::uint32_t first, std::uint32_t count) {
    std::uint32_t newest = frames[first].timestamp;
    for (std::uint32_t i = first + 1; i < count; ++i) {
        if (frames[i].timestamp == 0) continue;
        if (StampsBetween(newest, frames[i].timestamp) < 0) break;
        newest = frames[i].timestamp;
    }
    return newest;
}

void FrameClock::HostTimes(std::uint32_t channel, const CanFrame* frames, std::uint32_t count,
                           std::int64_t polledMicros, std::int64_t* hostMicros) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t stamp = frames[i].timestamp;
        if (stamp == 0) {
            hostMicros[i] = polledMicros;
            continue;
        }
        const auto last = lastStamp.find(channel);
        const bool wentBack = last != lastStamp.end() && StampsBetween(last->second, stamp) < 0;
        lastStamp[channel] = stamp;
        if (!tied || wentBack) Tie(NewestOfRun(frames, i, count), polledMicros);
        std::int64_t host = tieMicros + static_cast<std::int64_t>(StampsBetween(tieStamp, stamp)) * kMicrosPerStamp;
        if (host > polledMicros) {
            tieMicros -= host - polledMicros;
            host = polledMicros;
        }
        if (StampsBetween(tieStamp, stamp) > kRetieAfterStamps) Tie(stamp, host);
        hostMicros[i] = host;
    }
}

}  // namespace canwire::cli
