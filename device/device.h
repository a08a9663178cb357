// Device: one open (device type, device index) pair, composed of parts with one job
// each: its settings (DeviceSettings), the clock registry (ClockRegistry), the texts
// learnt from the device (DeviceTexts) and the receive path (ReceivePath: the
// services' receiver, which owns the connections' streams and its scratch); the
// device itself holds the queues, the heartbeat and the connection life cycle, and
// turns the reference types into calls on its parts. Member functions live in
// device/*.cpp, one concept each (the channel data paths in channel_data_paths.cpp).
// Internal to this layer and its tests: the layer above sees a device through
// DeviceHandle.
// Threading: host threads call the public operations, any of them beside any other.
// The life-cycle calls (StartChannel, ResetChannel, SetReference, Init) take
// `lifeMutex` and so run one at a time; no other call takes it. The transport is
// used only inside `serviceUse` (open while it runs), so a disconnect stops it,
// waits for its users to leave and only then deletes it. The service's receive
// thread runs the receive path, with no transport lock held, or a host thread
// waiting in Receive does while it holds the reading turn (handOver: never both at
// once, each hand-over through its lock); the process's heartbeat timer thread
// runs Heartbeat. The receive path's streams are touched only by that one reader,
// and by Connect and Disconnect while the service delivers nothing, so they have
// no lock.
// Lock order: lifeMutex, then any one of the parts' leaf locks (settings, texts,
// clock registry, startingMutex) or a queue's own lock; those never nest but for
// startingMutex, under which the service's EndStarts takes its own leaf lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "canwire/canwire.h"
#include "buffer/bounded_queue.h"
#include "device/clock_registry.h"
#include "device/device_settings.h"
#include "device/device_texts.h"
#include "device/model_table.h"
#include "device/receive_path.h"
#include "device/rundown.h"
#include "device/heartbeat_timer.h"
#include "net/link_record.h"
#include "net/service.h"

namespace canwire::internal {

constexpr std::int32_t SERVER_BACKLOG = 100;
constexpr std::uint32_t RX_QUEUE_CAPACITY = 1000000;
constexpr std::uint32_t ERR_QUEUE_CAPACITY = 100000;
constexpr std::uint32_t REPORT_QUEUE_CAPACITY = 100000;
constexpr std::uint32_t TRANSMIT_BATCH = 60;
constexpr std::uint32_t TRANSMIT_WRITE_BATCHES = 17;  // batches of one transmit write: 1,020 frames
// A receive wait is bounded by the requested wait rounded up to whole units of this
// (wait 1 gives 10 ms, wait 25 gives 30); it ends earlier once its frames are queued.
constexpr std::int32_t RECEIVE_WAIT_UNIT_MS = 10;
// That bound for a wait > 0, in integers, so it is exact up to 2^31 - 1 ms.
constexpr std::int64_t ReceiveWaitBoundMs(std::int32_t waitMs) {
    return (std::int64_t{waitMs} + RECEIVE_WAIT_UNIT_MS - 1) / RECEIVE_WAIT_UNIT_MS * RECEIVE_WAIT_UNIT_MS;
}

// Internal knobs; the exported library always uses the defaults. Tests pass a short
// heartbeat interval, a small receive queue or a factory that makes a fake service.
struct DeviceOptions {
    std::chrono::milliseconds heartbeatInterval{5000};
    std::uint32_t rxQueueCapacity = RX_QUEUE_CAPACITY;  // per channel
    std::function<std::unique_ptr<IService>(const ServiceSettings&)> serviceFactory;  // empty: TCP
};

class Device final {
public:
    Device(std::uint32_t type, std::uint32_t index, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint32_t ChannelCount() const { return channelCount; }
    std::uint32_t StartedChannels() const { return startedChannels.load(); }
    IService* Service() const { return service.get(); }
    // Streams held now: one per connection the service has opened and not yet
    // reported closed. Any thread.
    std::size_t StreamCount() const { return receivePath.StreamCount(); }
    // Clock mappings kept for reference type 15.
    static constexpr std::size_t KEPT_CLOCKS = ClockRegistry::KEPT;

    // References: the dispatch in references.cpp (which reads 10 to 14 itself), types
    // 0, 1, 2, 4 through DeviceSettings, 5, 6, 7 in server_references.cpp, 9 in
    // device_reports.cpp, 15 through the clock registry.
    bool GetReference(std::uint32_t type, void* data);
    bool SetReference(std::uint32_t type, const void* data);
    std::uint32_t DrainReports(DeviceReport* reports, std::uint32_t count);

    // Channel start and connection life cycle. StartChannel, ResetChannel and Init
    // (which changes nothing) take lifeMutex; Connect and Disconnect run under it,
    // or on a device that no other call can reach (construction, destruction).
    bool StartChannel(std::uint32_t channel);
    bool ResetChannel(std::uint32_t channel);
    bool Init();
    bool Connect();
    bool Disconnect();
    // Every channel stopped and the connection torn down, as by the last reset; what
    // the destructor does first. Under lifeMutex, so after a life-cycle call under way.
    void Shutdown();
    // The device is being closed: every waiting receive returns what it has at
    // once and no later one waits; a start still connecting on another thread ends
    // at once and fails; a life-cycle call from now on does nothing and returns
    // false. Any thread, without blocking; the close then shuts the device
    // down (which cuts blocked transmits short) and waits for the calls inside to
    // leave before it destroys it.
    void EndWaits();

    // Channel data paths.
    std::uint32_t Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count);
    std::uint32_t Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs);
    std::uint32_t GetReceiveNum(std::uint32_t channel) const;
    void ClearBuffer(std::uint32_t channel);
    bool ReadErrInfo(std::uint32_t channel, ErrInfo* record);

    bool ReadBoardInfo(BoardInfo* info);

private:
    // One beat, on the heartbeat timer's thread (heartbeat.cpp).
    void Heartbeat();
    // Wakes the receives waiting on `channel`, which return what they have.
    void CutReceiveWaits(std::uint32_t channel);
    std::unique_ptr<IService> CreateService(const ServiceSettings& settings);
    // Server-side references, through the service's peer list.
    std::uint32_t PeerCount();
    bool ReadPeerInfo(void* clientInfo);
    bool DropPeer(const void* clientInfo);

    const DeviceOptions options;

    const std::uint32_t deviceType;
    const std::uint32_t deviceIndex;  // stored, read by no operation
    const std::uint32_t channelCount;
    // Held by each life-cycle call for its whole run, a connect included: they run
    // one at a time, and each sees the device as the one before left it. Taken
    // first (see the lock order above); no data call ever takes it.
    std::mutex lifeMutex;
    // Set under lifeMutex, read by any call.
    DeviceSettings deviceSettings;
    // The link across every service this device makes: counts run from its opening.
    // Declared before `service`, which reports into it until it is destroyed.
    LinkRecord link;
    // Where a host waiting in Receive takes over the reading of the connection;
    // every service is given it, so it outlives them all.
    ReceiveHandOver handOver;
    // Changed only under lifeMutex while `serviceUse` is run down (no user inside).
    std::unique_ptr<IService> service;
    ServiceSettings serviceSettings;  // what `service` was created from
    // What a data call or a peer look-up enters to use `service`: open from a start
    // that succeeded to the disconnect that stops it, closed (uses refused, as with
    // no transport) before and after, and while a failed start's service is kept.
    Rundown serviceUse{false};
    // The service whose Start runs now (set and cleared by Connect), so that a
    // close on another thread (EndWaits) can end that start without lifeMutex.
    // Guarded by startingMutex, taken alone or under lifeMutex, and held by
    // EndWaits across the service's EndStarts, which never blocks; `service` is
    // never deleted while it is set.
    std::mutex startingMutex;
    IService* starting = nullptr;
    std::atomic<std::uint32_t> startedChannels{0};  // bit n = channel n started
    // Cutting receive waits short: `ending` once the device is being closed; each
    // channel's count moves at every reset of it, so a receive that began before
    // the reset sees it move.
    std::atomic<bool> ending{false};
    std::array<std::atomic<std::uint32_t>, MAX_CHANNELS> receiveCuts{};

    std::array<BoundedQueue<CanFrame>, MAX_CHANNELS> rxQueues;
    std::array<BoundedQueue<ErrInfo>, MAX_CHANNELS> errQueues;
    BoundedQueue<DeviceReport> reportQueue;

    // Mappings published by the receive thread, read by host threads (type 15).
    ClockRegistry clocks;
    // Written on the receive thread, emptied by Connect, read by ReadBoardInfo.
    DeviceTexts texts;
    // Every service's receiver, on the queues, texts and clocks above (declared
    // after them). Only Connect and Disconnect touch it beside the receive thread;
    // no service outlives it (the destructor's Shutdown deletes the service first).
    ReceivePath receivePath{{rxQueues, errQueues, reportQueue, texts, clocks, startedChannels, channelCount}};

    // The beat while connected: added by Connect, removed by Disconnect (which waits
    // out a beat that runs) before the service is deleted.
    std::shared_ptr<HeartbeatTimer> heartbeats;
    HeartbeatTimer::Id heartbeatId = 0;
};

}  // namespace canwire::internal
