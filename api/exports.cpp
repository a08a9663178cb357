// The fourteen exported functions: thin forwarders that fetch the registry, enter
// the device and hand the call to one DeviceHandle operation, turning its truth
// value into exactly 1 or 0. A device that is not open, or is being closed, gives 0.
// No exception crosses the C boundary: a failure inside (memory, a thread) gives 0.
// Threading: the host's calling threads, any call beside any other; the registry
// and the device's own protection keep every call on memory that stays valid until
// it returns.
#include "canwire/canwire.h"
#include "api/device_manager.h"

using canwire::internal::DeviceCall;
using canwire::internal::DeviceHandle;
using canwire::internal::DeviceManager;

namespace {

// Runs `body`, giving 0 for any exception it lets out: the one guard of the C
// boundary.
template <typename Body>
std::uint32_t Guarded(Body body) noexcept {
    try {
        return static_cast<std::uint32_t>(body());
    } catch (...) {
        return 0;
    }
}

// Runs `operation` inside the open device, or returns 0 when it is not open (or
// is being closed). A close waits until the operation has returned.
template <typename Operation>
std::uint32_t Forward(std::uint32_t deviceType, std::uint32_t deviceIndex, Operation operation) noexcept {
    return Guarded([&] {
        const DeviceCall call = DeviceManager::Instance().Enter(deviceType, deviceIndex);
        return call ? static_cast<std::uint32_t>(operation(*call)) : 0u;
    });
}

std::uint32_t Truth(bool value) { return value ? 1u : 0u; }

}  // namespace

extern "C" {

CANWIRE_API uint32_t VCI_OpenDevice(uint32_t deviceType, uint32_t deviceIndex) {
    return Guarded([=] { return Truth(DeviceManager::Instance().Open(deviceType, deviceIndex)); });
}

CANWIRE_API uint32_t VCI_CloseDevice(uint32_t deviceType, uint32_t deviceIndex) {
    return Guarded([=] { return Truth(DeviceManager::Instance().Close(deviceType, deviceIndex)); });
}

CANWIRE_API uint32_t VCI_InitCAN(uint32_t deviceType, uint32_t deviceIndex) {
    // Changes nothing (the library keeps no per-channel configuration); as a
    // life-cycle call it comes after a start or reset under way.
    return Forward(deviceType, deviceIndex, [](DeviceHandle& d) { return Truth(d.InitChannels()); });
}

CANWIRE_API uint32_t VCI_ReadCANStatus(uint32_t deviceType, uint32_t deviceIndex) {
    Forward(deviceType, deviceIndex, [](DeviceHandle&) { return 0u; });
    return 0;
}

CANWIRE_API uint32_t VCI_StartCAN(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.StartChannel(channel)); });
}

CANWIRE_API uint32_t VCI_ResetCAN(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.ResetChannel(channel)); });
}

CANWIRE_API uint32_t VCI_Transmit(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, const CanFrame* frames,
                                  uint32_t count) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return d.Transmit(channel, frames, count); });
}

CANWIRE_API uint32_t VCI_Receive(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, CanFrame* frames,
                                 uint32_t count, int32_t waitMs) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return d.Receive(channel, frames, count, waitMs); });
}

CANWIRE_API uint32_t VCI_GetReceiveNum(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return d.GetReceiveNum(channel); });
}

CANWIRE_API uint32_t VCI_ClearBuffer(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) {
        d.ClearBuffer(channel);
        return 1u;
    });
}

CANWIRE_API uint32_t VCI_ReadErrInfo(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, ErrInfo* info) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.ReadErrInfo(channel, info)); });
}

CANWIRE_API uint32_t VCI_ReadBoardInfo(uint32_t deviceType, uint32_t deviceIndex, BoardInfo* info) {
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.ReadBoardInfo(info)); });
}

CANWIRE_API uint32_t VCI_GetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                      uint32_t referenceType, void* data) {
    (void)channel;  // every reference belongs to the device as a whole
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.GetReference(referenceType, data)); });
}

CANWIRE_API uint32_t VCI_SetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                      uint32_t referenceType, void* data) {
    (void)channel;
    return Forward(deviceType, deviceIndex, [&](DeviceHandle& d) { return Truth(d.SetReference(referenceType, data)); });
}

}  // extern "C"
