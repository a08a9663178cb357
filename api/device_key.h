// DeviceKey: the registry key of a (device type, device index) pair, the low 16
// bits of the type in bits 0..15 and the low 16 bits of the index in bits 16..31.
// Example: (36, 1) and (0x10024, 0x10001) both give 0x00010024.
// Threading: pure function, any thread.
#pragma once
#include <cstdint>

namespace canwire::internal {

constexpr std::uint32_t MakeDeviceKey(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    return (deviceType & 0xFFFFu) | ((deviceIndex & 0xFFFFu) << 16);
}

}  // namespace canwire::internal
