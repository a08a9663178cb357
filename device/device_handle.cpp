// DeviceHandle: one forward per operation to the Device it owns.
// Threading: see device_handle.h.
#include "device/device_handle.h"

#include "device/device.h"
#include "device/rundown.h"

namespace canwire::internal {

DeviceHandle::DeviceHandle(std::uint32_t type, std::uint32_t index)
    : device(std::make_unique<Device>(type, index)), calls(std::make_unique<Rundown>()) {}
DeviceHandle::~DeviceHandle() = default;

bool DeviceHandle::Enter() { return calls->Enter(); }
void DeviceHandle::Leave() { calls->Leave(); }
bool DeviceHandle::Closing() const { return calls->Closed(); }
void DeviceHandle::AwaitCalls() { calls->Wait(); }

bool DeviceHandle::BeginClose() {
    if (!calls->Begin()) return false;
    device->EndWaits();
    return true;
}

void DeviceHandle::Shutdown() { device->Shutdown(); }
bool DeviceHandle::InitChannels() { return device->Init(); }
bool DeviceHandle::GetReference(std::uint32_t type, void* data) { return device->GetReference(type, data); }
bool DeviceHandle::SetReference(std::uint32_t type, const void* data) { return device->SetReference(type, data); }
bool DeviceHandle::StartChannel(std::uint32_t channel) { return device->StartChannel(channel); }
bool DeviceHandle::ResetChannel(std::uint32_t channel) { return device->ResetChannel(channel); }

std::uint32_t DeviceHandle::Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count) {
    return device->Transmit(channel, frames, count);
}

std::uint32_t DeviceHandle::Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs) {
    return device->Receive(channel, buffer, count, waitMs);
}

std::uint32_t DeviceHandle::GetReceiveNum(std::uint32_t channel) const { return device->GetReceiveNum(channel); }
void DeviceHandle::ClearBuffer(std::uint32_t channel) { device->ClearBuffer(channel); }
// Error records are queued only for a started channel and a non-zero code; read them before the
// last reset discards them.
bool DeviceHandle::ReadErrInfo(std::uint32_t channel, ErrInfo* record) { return device->ReadErrInfo(channel, record); }
bool DeviceHandle::ReadBoardInfo(BoardInfo* info) { return device->ReadBoardInfo(info); }

}  // namespace canwire::internal
