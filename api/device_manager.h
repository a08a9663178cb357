// DeviceManager: the process-wide registry from DeviceKey to the one device (its
// DeviceHandle) that serves it, and the process set-up (network stack, 1 ms timer)
// of the first exported call with its undoing when the library is unloaded.
// Threading: any host thread, any call beside any other. `mapMutex` guards the map
// (shared to find a device and enter it, exclusive to add or remove an entry) and
// is never held while a device is built, waited for or torn down. A call enters its
// device under the shared lock, so a close, which marks the device closing under
// the exclusive lock, either finds the call inside (and waits for it) or the call
// finds the device closing (and returns 0). A closing device stays in the map until
// its teardown is over, so an Open or a second Close of it waits for that and a
// reopened device never meets the old one's connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "device/device_handle.h"

namespace canwire::internal {

class DeviceManager {
public:
    // The registry, created (with the process set-up) on the first call.
    static DeviceManager& Instance();

    // The open device, entered by the returned call; empty when it is not open or
    // is being closed.
    DeviceCall Enter(std::uint32_t deviceType, std::uint32_t deviceIndex);
    // True when the device is open on return: it was open (and stays as it is), or
    // it is made now, after the close of an earlier one has ended.
    bool Open(std::uint32_t deviceType, std::uint32_t deviceIndex);
    // True when this call closed the device: it refuses new calls, waits until no
    // call is inside, tears the device down and forgets it. False when it was not
    // open, or another close of it was under way (this one returns after that one).
    bool Close(std::uint32_t deviceType, std::uint32_t deviceIndex);

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;
    // Exit clean-up at unload: network stack, timer, then the map's entries. Devices
    // still open are not stopped (their threads may not be joined from here), so
    // the host closes them before it unloads the library.
    ~DeviceManager();

private:
    DeviceManager();
    struct Entry {
        std::unique_ptr<DeviceHandle> handle;
        std::uint64_t serial;  // tells this entry from a later one under the same key
    };
    // Under the exclusive lock: waits until the closing entry with `serial` has left.
    void AwaitClosed(std::unique_lock<std::shared_mutex>& lock, std::uint32_t key, std::uint64_t serial);

    mutable std::shared_mutex mapMutex;
    std::condition_variable_any entryRemoved;  // with mapMutex: a closed device left the map
    std::map<std::uint32_t, Entry> devices;
    std::uint64_t nextSerial = 1;
};

}  // namespace canwire::internal
