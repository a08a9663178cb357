// DeviceManager: the process-wide registry from DeviceKey to the one device (its
// DeviceHandle) that serves it, and the process set-up (network stack, 1 ms timer) of the first
// exported call with its undoing when the library is unloaded.
// Threading: the map is guarded by `mapMutex` (shared for Find, exclusive while Open
// or Close changes it, never held while a device is built or torn down), so one
// device may be opened or closed while other threads use other devices. By contract
// the host makes its first call before it uses more than one thread and never runs
// Open or Close of a device beside another call on that same device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "device/device_handle.h"

namespace canwire {

class DeviceManager {
public:
    // The registry, created (with the process set-up) on the first call.
    static DeviceManager& Instance();

    DeviceHandle* Find(std::uint32_t deviceType, std::uint32_t deviceIndex) const;
    DeviceHandle* Open(std::uint32_t deviceType, std::uint32_t deviceIndex);
    bool Close(std::uint32_t deviceType, std::uint32_t deviceIndex);

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;
    // Exit clean-up at unload: network stack, timer, then the map's entries. Devices
    // still open are not stopped (their threads may not be joined from here), so
    // the host closes them before it unloads the library.
    ~DeviceManager();

private:
    DeviceManager();
    mutable std::shared_mutex mapMutex;
    std::map<std::uint32_t, std::unique_ptr<DeviceHandle>> devices;
};

}  // namespace canwire
