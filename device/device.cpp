// Device construction and destruction. Opening a device connects nothing; the
// destructor tears a connection down exactly as the last channel reset does.
// Threading: the host's calling thread (VCI_OpenDevice / VCI_CloseDevice), when no
// other call is inside the device.
#include "device/device.h"
#include "protocol/can_codec.h"

namespace canwire::internal {

Device::Device(std::uint32_t type, std::uint32_t index, DeviceOptions options_)
    : options(std::move(options_)),
      deviceType(type),
      deviceIndex(index),
      channelCount(ChannelCountForType(type)),
      link(static_cast<std::uint32_t>(CAN_PACKET_SIZE)) {  // one frame is one packet on the wire
    reportQueue.SetCapacity(REPORT_QUEUE_CAPACITY);
    for (std::uint32_t n = 0; n < MAX_CHANNELS; ++n) {
        errQueues[n].SetCapacity(ERR_QUEUE_CAPACITY);
        rxQueues[n].SetCapacity(options.rxQueueCapacity);
    }
}

Device::~Device() { Shutdown(); }

void Device::Shutdown() {
    std::lock_guard<std::mutex> life(lifeMutex);
    startedChannels.store(0);
    Disconnect();
}

}  // namespace canwire::internal
