// DeviceSettings: the four settings that decide how the device is reached (remote
// address, remote port, local port, work mode) and their reference types 0, 1, 2
// and 4 in both directions. Widths differ by direction: a port is read as 16 bits
// but written back as 32. Example: setting type 1 from a 4-byte 0x0001F6F6 stores
// 0xF6F6 (the first two bytes, little-endian) and a get then writes F6 F6 00 00.
// Threading: any thread; one leaf mutex, so a get sees a value whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace canwire::internal {

constexpr std::int32_t WORK_MODE_SERVER = 1;

// The settings a service is created from.
struct ServiceSettings {
    std::int32_t workMode = 0;
    std::string remoteIp;
    std::uint16_t remotePort = 0;
    std::uint16_t localPort = 0;

    bool operator==(const ServiceSettings& other) const {
        return workMode == other.workMode && remoteIp == other.remoteIp && remotePort == other.remotePort &&
               localPort == other.localPort;
    }
    bool operator!=(const ServiceSettings& other) const { return !(*this == other); }
};

class DeviceSettings {
public:
    // Whether `type` is one of the four settings' reference types.
    static bool Holds(std::uint32_t type);
    // Type 0 writes the NUL-terminated address text; 1, 2 and 4 write 4 bytes.
    // False for a type that is not a setting's.
    bool Get(std::uint32_t type, void* data) const;
    // Type 0 reads a NUL-terminated text, 1 and 2 read 2 bytes, 4 reads 4 bytes
    // (1 is server mode, any other value client). False for a type that is not a
    // setting's.
    bool Set(std::uint32_t type, const void* data);
    ServiceSettings Current() const;
    bool ServerMode() const;

private:
    mutable std::mutex mutex;
    ServiceSettings values;
};

}  // namespace canwire::internal
