// ModelTable: device type to channel count, compared on the full 32-bit type.
// 36 has 2 channels, 47 has 4, any other type 4 (so 0x10024 has 4, not 2).
// Threading: pure function, any thread.
#pragma once
#include <cstdint>

namespace canwire::internal {

constexpr std::uint32_t MAX_CHANNELS = 4;

constexpr std::uint32_t ChannelCountForType(std::uint32_t deviceType) {
    switch (deviceType) {
        case 36: return 2;
        case 47: return 4;
        default: return 4;
    }
}

}  // namespace canwire::internal
