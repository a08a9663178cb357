// The device registry and the process set-up and clean-up around it.
// Threading: see device_manager.h; the map is guarded by `mapMutex`.
#include "api/device_manager.h"

#include <cstdio>
#include <mutex>

#include "api/device_key.h"
#include "platform/process.h"

namespace canwire::internal {

namespace {
char wsaErrorText[64];  // the process-wide text of the start-up failure line
}  // namespace

DeviceManager& DeviceManager::Instance() {
    // Constructed on the first exported call (thread-safe, as every function-local
    // static); destroyed when the library is unloaded (dlclose, FreeLibrary or
    // process end).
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
        (void)entry.second.handle.release();  // deliberately not destroyed: see the header
    }
    devices.clear();
}

DeviceCall DeviceManager::Enter(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    std::shared_lock<std::shared_mutex> guard(mapMutex);
    const auto found = devices.find(MakeDeviceKey(deviceType, deviceIndex));
    if (found == devices.end() || !found->second.handle->Enter()) return DeviceCall();
    return DeviceCall(found->second.handle.get());
}

void DeviceManager::AwaitClosed(std::unique_lock<std::shared_mutex>& lock, std::uint32_t key, std::uint64_t serial) {
    entryRemoved.wait(lock, [&] {
        const auto found = devices.find(key);
        return found == devices.end() || found->second.serial != serial;
    });
}

bool DeviceManager::Open(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    const std::uint32_t key = MakeDeviceKey(deviceType, deviceIndex);
    std::unique_ptr<DeviceHandle> made;  // built outside the lock, at most once
    for (;;) {
        {
            std::unique_lock<std::shared_mutex> guard(mapMutex);
            const auto found = devices.find(key);
            if (found != devices.end()) {
                if (!found->second.handle->Closing()) return true;  // kept as it is; `made` is dropped
                AwaitClosed(guard, key, found->second.serial);
                continue;
            }
            if (made) {
                devices.emplace(key, Entry{std::move(made), nextSerial++});
                return true;
            }
        }
        made = std::make_unique<DeviceHandle>(deviceType, deviceIndex);  // connects nothing
    }
}

bool DeviceManager::Close(std::uint32_t deviceType, std::uint32_t deviceIndex) {
    const std::uint32_t key = MakeDeviceKey(deviceType, deviceIndex);
    DeviceHandle* closing = nullptr;
    std::uint64_t serial = 0;
    {
        std::unique_lock<std::shared_mutex> guard(mapMutex);
        const auto found = devices.find(key);
        if (found == devices.end()) return false;
        serial = found->second.serial;
        if (!found->second.handle->BeginClose()) {
            AwaitClosed(guard, key, serial);  // the other close finishes first
            return false;
        }
        closing = found->second.handle.get();
    }
    // Out of the lock: calls on other devices, and look-ups that find this one
    // closing, go on meanwhile. The entry leaves the map even if the teardown
    // throws, so that no Open waits for it for ever.
    struct Remove {
        DeviceManager& registry;
        std::uint32_t key;
        std::unique_ptr<DeviceHandle> handle;
        ~Remove() {
            {
                std::unique_lock<std::shared_mutex> guard(registry.mapMutex);
                const auto found = registry.devices.find(key);
                handle = std::move(found->second.handle);
                registry.devices.erase(found);
            }
            registry.entryRemoved.notify_all();
        }
    } remove{*this, key, nullptr};
    closing->Shutdown();  // cuts transmits short: none holds the wait below for long
    closing->AwaitCalls();
    return true;
}

}  // namespace canwire::internal
