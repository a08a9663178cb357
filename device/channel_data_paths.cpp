// The channel data paths behind VCI_Transmit, VCI_Receive, VCI_GetReceiveNum,
// VCI_ClearBuffer and VCI_ReadErrInfo. Transmit encodes up to 60 frames into one
// buffer per Send, all stamped by one clock read; Receive waits on its queue, which
// the receive thread wakes when enough frames have arrived, for at most the wait
// rounded up to whole RECEIVE_WAIT_UNIT_MS units.
// Threading: host threads; each queue operation takes only that queue's lock, and
// no lock is held while Receive sleeps. `service` is read without a lock: the host
// does not reset the last channel or close the device during a transmit.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "device/device.h"
#include "device/transmit_clock.h"
#include "protocol/can_codec.h"

namespace canwire {

std::uint32_t Device::Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count) {
    if (count == 0 || frames == nullptr) return 0;  // an absent array is never read
    std::array<std::uint8_t, TRANSMIT_BATCH * CAN_PACKET_SIZE> batch;
    std::uint32_t sent = 0;
    while (sent < count) {
        const std::uint32_t n = std::min(count - sent, TRANSMIT_BATCH);
        // One clock read stamps every frame of the batch: they are encoded within a
        // few microseconds, inside one 100 us unit, and the clock is the costly part.
        const std::uint32_t timestamp = TransmitTimestamp();
        for (std::uint32_t i = 0; i < n; ++i) {
            EncodeCanPacketAt(channel, frames[std::size_t{sent} + i], timestamp,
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
    std::size_t taken = 0;
    if (waitMs > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReceiveWaitBoundMs(waitMs));
        taken = queue.WaitAndTake(buffer, count, deadline);
    } else {
        taken = queue.TakeMany(buffer, count);
    }
    // Oldest first, fewer if another host thread emptied the queue meanwhile; the
    // records past them are zero, as if the whole buffer had been cleared first.
    std::memset(buffer + taken, 0, (std::size_t{count} - taken) * sizeof(CanFrame));
    return static_cast<std::uint32_t>(taken);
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
