// DeviceHandle: what the library's top layer sees of one open device: the
// operations the exports forward, over the Device it owns, and the protection that
// lets a close run beside them. Device itself (with its transport, codec and
// queues) is internal to this layer and its tests, so the layer above includes no
// transport, codec or queue header.
// Threading: any host thread, any call beside any other. Every call enters the
// handle first (Enter, or a DeviceCall) and leaves when done; a close begins
// (BeginClose: later entries are refused, waiting receives return at once, life-
// cycle calls do nothing), tears the connection down (Shutdown, which cuts blocked
// transmits short), waits until no call is inside (AwaitCalls), and only then
// destroys the device. Calls that change the device's life run one at a time (see
// device/device.h).
#pragma once

#include <cstdint>
#include <memory>

#include "canwire/canwire.h"

namespace canwire::internal {

class Device;
class Rundown;

class DeviceHandle {
public:
    // Opens the device (type, index); connects nothing.
    DeviceHandle(std::uint32_t type, std::uint32_t index);
    // Tears a connection down exactly as the last channel reset does.
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // A call gets in (true, and later Leave once) unless a close has begun.
    bool Enter();
    void Leave();
    bool Closing() const;
    // Refuses every later call and wakes the receives that wait inside, which
    // return what they have; never blocks. False when a close had begun already.
    bool BeginClose();
    // After BeginClose: every channel stopped and the connection torn down, as by
    // the last channel reset, once a life-cycle call under way has ended.
    void Shutdown();
    // After Shutdown: returns once no call is inside; the handle may then go.
    void AwaitCalls();

    // The operations, for a call that is inside.
    bool GetReference(std::uint32_t type, void* data);
    bool SetReference(std::uint32_t type, const void* data);
    bool InitChannels();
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
    const std::unique_ptr<Rundown> calls;  // the calls inside; run down by a close
};

// One call inside a device: entered by whoever found it (under the registry's lock,
// so the device cannot go in between), left when this goes. Empty when the device
// was closing.
class DeviceCall {
public:
    DeviceCall() = default;
    explicit DeviceCall(DeviceHandle* entered) : device(entered) {}
    ~DeviceCall() {
        if (device != nullptr) device->Leave();
    }
    DeviceCall(DeviceCall&& other) noexcept : device(other.device) { other.device = nullptr; }
    DeviceCall& operator=(DeviceCall&&) = delete;
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    explicit operator bool() const { return device != nullptr; }
    DeviceHandle& operator*() const { return *device; }

private:
    DeviceHandle* device = nullptr;
};

}  // namespace canwire::internal
