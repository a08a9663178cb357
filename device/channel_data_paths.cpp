// The channel data paths behind VCI_Transmit, VCI_Receive, VCI_GetReceiveNum,
// VCI_ClearBuffer and VCI_ReadErrInfo. Transmit encodes batches of up to 60 frames,
// each stamped by one clock read, and writes up to 17 batches at once (a call of
// 1,000 frames is one system call, as a plain sender's would be); Receive waits on
// its queue, which the receive thread wakes when enough frames have arrived, for at
// most the wait rounded up to whole RECEIVE_WAIT_UNIT_MS units, reading the
// connection itself meanwhile when the service lets it (ReceiveHandOver).
// Threading: host threads, beside any other call; each queue operation takes only
// that queue's lock, and no lock is held while Receive sleeps. Transmit uses the
// service only inside `serviceUse`, so a reset or close deletes it only after the
// transmit has left; a reset of the channel, or the device's close, cuts a
// receive's wait short (a host reading the connection meanwhile is woken to see it).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "device/device.h"
#include "device/transmit_clock.h"
#include "platform/memory.h"
#include "protocol/can_codec.h"

namespace canwire::internal {

namespace {

// 65,536 frames of 24 bytes: 1.5 MB. Smaller released rings stay with the C library.
constexpr std::uint64_t RETURN_MEMORY_SLOTS = 65536;
// The shortest wait for which a host takes over the reading of its connection. A
// host that waits this long is waiting for a frame, and the hand-over saves that
// frame a second thread's wake-up; a host polling its channels with short waits
// finds most of them empty, and taking the connection over (out of the receive
// loop's watch and back) at every empty look would cost more than the loop's own
// read and wake-up. Example: a thread taking four channels in turn with 10 ms
// waits waits on its queues; one in VCI_Receive(…, 1, 1000) reads the connection.
constexpr std::int32_t HAND_OVER_MIN_WAIT_MS = 100;

}  // namespace

std::uint32_t Device::Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count) {
    if (count == 0 || frames == nullptr) return 0;  // an absent array is never read
    // Held for the whole call: the transport stays until the call has left it.
    const RundownEntry use(serviceUse);
    // Up to TRANSMIT_WRITE_BATCHES batches of 60 go out in one write, so a long call
    // costs one system call (and a few full segments) per 1,020 frames rather than one
    // per batch; the bytes on the wire are the same. Example: 121 frames are encoded
    // as batches of 60, 60 and 1 (three clock reads) and written as 2,904 bytes at once.
    constexpr std::size_t BATCH_BYTES = std::size_t{TRANSMIT_BATCH} * CAN_PACKET_SIZE;
    std::array<std::uint8_t, TRANSMIT_WRITE_BATCHES * BATCH_BYTES> buffer;
    std::uint32_t sent = 0;
    while (sent < count) {
        std::uint32_t encoded = 0;
        std::size_t bytes = 0;
        for (std::uint32_t b = 0; b < TRANSMIT_WRITE_BATCHES && sent + encoded < count; ++b) {
            const std::uint32_t n = std::min(count - sent - encoded, TRANSMIT_BATCH);
            // One clock read stamps every frame of a batch: they are encoded within a
            // few microseconds, inside one 100 us unit, and the clock is the costly part.
            const std::uint32_t timestamp = TransmitTimestamp();
            for (std::uint32_t i = 0; i < n; ++i) {
                EncodeCanPacketAt(channel, frames[std::size_t{sent} + encoded + i], timestamp,
                                  buffer.data() + bytes + std::size_t{i} * CAN_PACKET_SIZE);
            }
            encoded += n;
            bytes += std::size_t{n} * CAN_PACKET_SIZE;
        }
        // Encoded before the service is looked at, so a transmit before any start
        // still takes the process's transmit epoch.
        if (!use) return sent;  // not running: nothing is sent
        const int took = service->SendTaken(reinterpret_cast<const char*>(buffer.data()), static_cast<int>(bytes));
        if (took == static_cast<int>(bytes)) {
            sent += encoded;
            continue;
        }
        // Only whole batches taken count as sent, as when each batch was a write of
        // its own: a connection that took part of a batch was shut down there, and
        // the rest of the call is not sent.
        const auto whole = static_cast<std::uint32_t>(static_cast<std::size_t>(took > 0 ? took : 0) / BATCH_BYTES);
        return sent + std::min(whole * TRANSMIT_BATCH, encoded);
    }
    return sent;
}

std::uint32_t Device::Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs) {
    if (channel >= channelCount || buffer == nullptr || count == 0) return 0;
    BoundedQueue<CanFrame>& queue = rxQueues[channel];
    if (queue.Size() == 0 && waitMs <= 0) return 0;
    const std::uint64_t releasedBefore = queue.SlotsReleased();
    std::size_t taken = 0;
    if (waitMs > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReceiveWaitBoundMs(waitMs));
        // A reset of this channel after this point, or the device's close, ends the
        // wait with what is held.
        const std::atomic<std::uint32_t>& cuts = receiveCuts[channel];
        const std::uint32_t cutsSeen = cuts.load();
        const auto cut = [&] { return ending.load() || cuts.load() != cutsSeen; };
        // While the queue is empty a host that waits long enough may read the
        // connection itself, so that an arriving frame needs no second thread to
        // wake (HAND_OVER_MIN_WAIT_MS says why only then); it then waits on
        // the queue for whatever time is left (another thread read, or the reading
        // went back to the receive thread: an end, a stop). A host that finds
        // frames queued is keeping up with a stream: the receive thread goes on
        // reading beside it.
        if (queue.Size() == 0 && waitMs >= HAND_OVER_MIN_WAIT_MS) {
            (void)handOver.ReadWhileWaiting(deadline, [&queue, count, &cut] { return queue.Size() >= count || cut(); });
        }
        taken = queue.WaitAndTake(buffer, count, deadline, cut);
    } else {
        taken = queue.TakeMany(buffer, count);
    }
    // A drained burst gave its ring back; a large one is handed on to the OS, so the
    // process does not stay at the burst's peak (smaller rings are not worth the walk).
    if (queue.SlotsReleased() - releasedBefore >= RETURN_MEMORY_SLOTS) platform::ReturnFreedMemory();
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

}  // namespace canwire::internal
