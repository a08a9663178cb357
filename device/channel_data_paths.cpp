// The channel data paths behind VCI_Transmit, VCI_Receive, VCI_GetReceiveNum,
// VCI_ClearBuffer and VCI_ReadErrInfo. Transmit encodes up to 60 frames into one
// buffer per Send; Receive polls its queue every 10 ms while it waits.
// Threading: host threads; each queue operation takes only that queue's lock, and
// no lock is held while Receive sleeps. `service` is read without a lock: the host
// does not reset the last channel or close the device during a transmit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "device/device.h"
#include "device/transmit_clock.h"
#include "platform/sleep.h"
#include "protocol/can_codec.h"

namespace canwire {

std::uint32_t Device::Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count) {
    if (count == 0 || frames == nullptr) return 0;  // an absent array is never read
    std::array<std::uint8_t, TRANSMIT_BATCH * CAN_PACKET_SIZE> batch;
    std::uint32_t sent = 0;
    while (sent < count) {
        const std::uint32_t n = std::min(count - sent, TRANSMIT_BATCH);
        for (std::uint32_t i = 0; i < n; ++i) {
            EncodeCanPacketAt(channel, frames[std::size_t{sent} + i], TransmitTimestamp(),
                              batch.data() + std::size_t{i} * CAN_PACKET_SIZE);
        }
        // The batch is encoded before the service is looked at, so a transmit before
        // any start still takes the process's transmit epoch.
        if (!service) return sent;
        if (!service->Send(reinterpret_cast<const char*>(batch.data()), static_cast<int>(n * CAN_PACKET_SIZE))) return sent;
        sent += n;
    }
    return sent;
}

std::uint32_t Device::Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs) {
    if (channel >= channelCount || buffer == nullptr || count == 0) return 0;
    BoundedQueue<CanFrame>& queue = rxQueues[channel];
    if (queue.Size() == 0 && waitMs <= 0) return 0;
    if (waitMs > 0) {
        const auto polls = static_cast<std::int64_t>(std::ceil(static_cast<float>(waitMs) / 10.0f));
        for (std::int64_t poll = 0; poll < polls; ++poll) {
            if (queue.Size() >= count) break;
            platform::SleepMs(RECEIVE_POLL_MS);
        }
    }
    std::memset(buffer, 0, std::size_t{count} * sizeof(CanFrame));
    const std::size_t held = queue.Size();
    const std::size_t wanted = held < count ? held : count;
    // Oldest first; stops early if another host thread emptied the queue meanwhile.
    return static_cast<std::uint32_t>(queue.TakeMany(buffer, wanted));
}

std::uint32_t Device::GetReceiveNum(std::uint32_t channel) const {
    if (channel >= channelCount) return 0;
    return static_cast<std::uint32_t>(rxQueues[channel].Size());
}

void Device::ClearBuffer(std::uint32_t channel) {
    if (channel >= channelCount) return;
    rxQueues[channel].Clear();
    errQueues[channel].Clear();
}

bool Device::ReadErrInfo(std::uint32_t channel, ErrInfo* record) {
    if (channel >= channelCount || record == nullptr) return false;
    ErrInfo info;
    std::memset(&info, 0, sizeof info);
    errQueues[channel].TakeFront(info);  // empty: the all-zero record says "no event"
    std::memcpy(record, &info, sizeof info);
    return true;
}

}  // namespace canwire
