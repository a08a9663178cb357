// Host times of received frames (see frame_time.h). Threading: any thread.
#include "tools/cli/frame_time.h"

#include <cmath>

namespace canwire::cli {

std::int64_t StampHostMicros(const ClockSync& mapping, std::uint32_t stamp) {
    // The wrapped difference read as signed carries across the 32-bit wrap and makes earlier
    // stamps negative: deviceStamp 4294967290 and stamp 4 give 10 units, 1000 µs.
    const double deviceUs = static_cast<double>(static_cast<std::int32_t>(stamp - mapping.deviceStamp)) * 100.0;
    const double hostUs = deviceUs * (1.0 - static_cast<double>(mapping.driftPpb) / 1e9);
    return static_cast<std::int64_t>(mapping.hostTimeUs) + static_cast<std::int64_t>(std::llround(hostUs));
}

std::uint32_t FrameConnection(const CanFrame& frame) {
    // Low byte first: reserved[1] = 2 and reserved[2] = 1 hold 258, so the serial is 259.
    return (static_cast<std::uint32_t>(frame.reserved[1]) | static_cast<std::uint32_t>(frame.reserved[2]) << 8) + 1;
}

}  // namespace canwire::cli
