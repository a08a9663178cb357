// DeviceSettings: the four connection settings as reference types (see
// device_settings.h).
// Threading: under `mutex`, which calls nothing out; a text is copied before it.
#include "device/device_settings.h"

#include <cstring>

#include "canwire/canwire.h"

namespace canwire::internal {

bool DeviceSettings::Holds(std::uint32_t type) {
    return type == CANWIRE_REF_REMOTE_IP || type == CANWIRE_REF_REMOTE_PORT || type == CANWIRE_REF_LOCAL_PORT ||
           type == CANWIRE_REF_WORK_MODE;
}

bool DeviceSettings::Get(std::uint32_t type, void* data) const {
    if (!Holds(type)) return false;
    std::lock_guard<std::mutex> guard(mutex);
    if (type == CANWIRE_REF_REMOTE_IP) {
        std::memcpy(data, values.remoteIp.c_str(), values.remoteIp.size() + 1);
        return true;
    }
    const std::uint32_t value = type == CANWIRE_REF_REMOTE_PORT  ? values.remotePort
                                : type == CANWIRE_REF_LOCAL_PORT ? values.localPort
                                                                 : static_cast<std::uint32_t>(values.workMode);
    std::memcpy(data, &value, sizeof value);
    return true;
}

bool DeviceSettings::Set(std::uint32_t type, const void* data) {
    switch (type) {
        case CANWIRE_REF_REMOTE_IP: {
            std::string text(static_cast<const char*>(data));  // copied before the lock
            std::lock_guard<std::mutex> guard(mutex);
            values.remoteIp.swap(text);
            return true;
        }
        case CANWIRE_REF_REMOTE_PORT: {
            std::lock_guard<std::mutex> guard(mutex);
            std::memcpy(&values.remotePort, data, sizeof values.remotePort);
            return true;
        }
        case CANWIRE_REF_LOCAL_PORT: {
            std::lock_guard<std::mutex> guard(mutex);
            std::memcpy(&values.localPort, data, sizeof values.localPort);
            return true;
        }
        case CANWIRE_REF_WORK_MODE: {
            std::lock_guard<std::mutex> guard(mutex);
            std::memcpy(&values.workMode, data, sizeof values.workMode);
            return true;
        }
        default:
            return false;
    }
}

ServiceSettings DeviceSettings::Current() const {
    std::lock_guard<std::mutex> guard(mutex);
    return values;
}

bool DeviceSettings::ServerMode() const {
    std::lock_guard<std::mutex> guard(mutex);
    return values.workMode == WORK_MODE_SERVER;
}

}  // namespace canwire::internal
