// DeviceSettings: the four connection settings as reference types (see
// device_settings.h).
// Threading: under `mutex`, which calls nothing out; a text is copied before it.
#include "device/device_settings.h"

#include <cstring>

#include "canwire/canwire.h"

namespace canwire::internal {

namespace {
// The first sizeof(field) bytes of `data` into `field`, under `mutex`: a port takes
// two bytes, the work mode four.
template <typename Field>
bool StoreUnder(std::mutex& mutex, Field& field, const void* data) {
    std::lock_guard<std::mutex> guard(mutex);
    std::memcpy(&field, data, sizeof field);
    return true;
}
}  // namespace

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
        case CANWIRE_REF_REMOTE_PORT: return StoreUnder(mutex, values.remotePort, data);
        case CANWIRE_REF_LOCAL_PORT: return StoreUnder(mutex, values.localPort, data);
        case CANWIRE_REF_WORK_MODE: return StoreUnder(mutex, values.workMode, data);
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
