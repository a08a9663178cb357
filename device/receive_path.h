// ReceivePath: the receiver a device's services report every connection to. It
// owns what only the receive side uses: one stream per live connection
// (StreamTable) and the buffers its reads reuse (ReceiveScratch); each read's
// complete packets are dispatched into the device's queues, texts and clock
// registry, which host threads read.
// Threading: the service's receive thread only, or the host thread that holds the
// reading turn in its stead (one at a time per device), which is also the only one
// to change the stream table while the service runs; a life-cycle call (Connect,
// Disconnect) calls RestartSerials and Free while no receive thread runs.
// StreamCount() is read by any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "canwire/canwire.h"
#include "buffer/bounded_queue.h"
#include "device/clock_registry.h"
#include "device/device_texts.h"
#include "device/model_table.h"
#include "device/receive_scratch.h"
#include "device/stream_table.h"
#include "net/service.h"
#include "protocol/packet.h"

namespace canwire::internal {

class ReceivePath final : public IConnectionReceiver {
public:
    // Where the reads' state goes, all owned by the device, which outlives the path.
    struct Targets {
        std::array<BoundedQueue<CanFrame>, MAX_CHANNELS>& frames;
        std::array<BoundedQueue<ErrInfo>, MAX_CHANNELS>& errors;
        BoundedQueue<DeviceReport>& reports;
        DeviceTexts& texts;
        ClockRegistry& clocks;
        // Bit n set: channel n is started and keeps what arrives for it.
        const std::atomic<std::uint32_t>& startedChannels;
        std::uint32_t channelCount;
    };

    explicit ReceivePath(const Targets& targets) : to(targets) {}
    ReceivePath(const ReceivePath&) = delete;
    ReceivePath& operator=(const ReceivePath&) = delete;

    // IConnectionReceiver: a connection's stream is made when it opens, fed each
    // read and freed with any bytes it still held when it ends, so a key's next
    // connection begins a new stream.
    ConnectionSlot Opened(const char* peerKey) override;
    void Received(ConnectionSlot slot, const char* peerKey, const char* data, int length) override;
    void Closed(ConnectionSlot slot, const char* peerKey) override;

    // Streams held now: one per connection opened and not yet reported closed.
    std::size_t StreamCount() const { return streams.Count(); }
    // A new start: the next connection's serial is 1 again.
    void RestartSerials() { streams.RestartSerials(); }
    // Every stream and buffer freed, the memory given back (a disconnect, after the
    // service's threads are joined).
    void Free();

private:
    void FeedStream(ConnectionSlot slot, const char* peerKey, const std::uint8_t* data, std::uint32_t length);
    void DispatchPackets(const char* peerKey, ReadState& read);
    void OnCanPacket(const PacketView& packet, ReadState& read);
    void HandleReport(const PacketView& packet, ReadState& read);
    void HandleMarker();
    // A host that sees a frame finds its connection's mapping: the read's stamps so
    // far are published (PublishClock, clock_sync.cpp) before any of its frames is
    // queued.
    void FlushReceived(ReadState& read);
    void PublishClock(const ReadState& read);
    bool ChannelStarted(std::uint32_t channel) const {
        return channel < to.channelCount && (to.startedChannels.load(std::memory_order_acquire) >> channel & 1u) != 0;
    }

    const Targets to;
    StreamTable streams;
    ReceiveScratch scratch;
};

}  // namespace canwire::internal
