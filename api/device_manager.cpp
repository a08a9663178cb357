// The device registry and the process set-up and clean-up around it.
// Threading: see device_manager.h; the map is guarded by `mapMutex`.
#include "api/device_manager.h"

#include <cstdio>
#include <mutex>

#include "api/device_key.h"
#include "platform/process.h"

namespace canwire {

namespace {
char wsaErrorText[64];  // the process-wide text of the start-up failure line
}  // namespace

DeviceManager& DeviceManager::Instance() {
    // Constructed on the first exported call; destroyed when the library is
    // unloaded (dlclose, FreeLibrary or process end).
    static DeviceManager registry;
    return registry;
}

DeviceManager::DeviceManager() {
    platform::BeginTimerResolution();
    const int error = platform::StartNetworking();
    if (error != 0) {
        std::snprintf(wsaErrorText, sizeof wsaErrorText, "err=%d", error);
        std::printf("WSAStartup failed, %s!\n", wsaErrorText);
        std::fflush(stdout);
    }
}

DeviceManager::~DeviceManager() {
    platform::StopNetworking();
    platform::EndTimerResolution();
    for (auto& entry : devices) {
        (void)entry.second.release();  // deliberately not destroyed: see the header
    }
    devices.clear();
}

DeviceHandle* DeviceManager::Find(std::uint32_t deviceType, std::uint32_t deviceIndex) const {
    std::shared_lock<std::shared_mutex> guard(mapMutex);
    const auto found = devices.find(MakeDeviceKey(deviceType, deviceIndex));
    return found == devices.end() ? nullptr : found->second.get();
}

DeviceHandle* DeviceManager::Open(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    if (DeviceHandle* existing = Find(deviceType, deviceIndex)) return existing;
    auto device = std::make_unique<DeviceHandle>(deviceType, deviceIndex);
    std::unique_lock<std::shared_mutex> guard(mapMutex);
    // The host opens one device from one thread at a time, so the key is still free.
    return devices.emplace(MakeDeviceKey(deviceType, deviceIndex), std::move(device)).first->second.get();
}

bool DeviceManager::Close(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    std::unique_ptr<DeviceHandle> closing;
    {
        std::unique_lock<std::shared_mutex> guard(mapMutex);
        const auto found = devices.find(MakeDeviceKey(deviceType, deviceIndex));
        if (found == devices.end()) return false;
        closing = std::move(found->second);
        devices.erase(found);
    }
    // Out of the lock: the teardown joins threads and may wait out a write, and calls
    // on other devices go on meanwhile.
    closing.reset();  // disconnects first, then frees
    return true;
}

}  // namespace canwire
