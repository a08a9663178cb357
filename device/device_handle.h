// DeviceHandle: what the library's top layer sees of one open device: the
// operations the exports forward, over the Device it owns. Device itself (with its
// transport, codec and queues) is internal to this layer and its tests, so the
// layer above includes no transport, codec or queue header.
// Threading: as Device's public operations: host threads, with StartChannel,
// ResetChannel and SetReference kept apart from other calls on the same device.
#pragma once

#include <cstdint>
#include <memory>

#include "canwire/canwire.h"

namespace canwire {

class Device;

class DeviceHandle {
public:
    // Opens the device (type, index); connects nothing.
    DeviceHandle(std::uint32_t type, std::uint32_t index);
    // Tears a connection down exactly as the last channel reset does.
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    bool GetReference(std::uint32_t type, void* data);
    bool SetReference(std::uint32_t type, const void* data);
    bool StartChannel(std::uint32_t channel);
    bool ResetChannel(std::uint32_t channel);
    std::uint32_t Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count);
    std::uint32_t Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs);
    std::uint32_t GetReceiveNum(std::uint32_t channel) const;
    void ClearBuffer(std::uint32_t channel);
    bool ReadErrInfo(std::uint32_t channel, ErrInfo* record);
    bool ReadBoardInfo(BoardInfo* info);

private:
    const std::unique_ptr<Device> device;
};

}  // namespace canwire
