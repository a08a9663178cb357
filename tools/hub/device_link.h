// DeviceLink: the hub's one link to the device, made of the library's own
// transport (TcpClient in client mode, TcpServer in server mode, with their link
// timeout, keep-alive and reconnection), the library's reassembly of each
// connection's bytes, and a heartbeat every 5 s as the library sends it. What the
// device sends goes to the sink as whole packets the moment it is read; what the
// clients send is queued here and written by a thread of its own, so that a device
// that reads slowly holds up no client. A few frames that find the writer idle and
// nothing queued are written by the caller at once instead, with a write that never
// waits, so that a lone frame reaches the device without the writer's wake-up.
// Threading: Start and Stop from the hub's main thread; Send and the accessors
// from any thread; the service's receive thread runs the receiver calls and the
// sink's; the writer thread runs the writes and heartbeats. `streamsMutex` guards
// the streams (taken on the receive thread only, and by Stop after the service
// stopped); `clockMutex` the device clock estimate; `outMutex` the frames waiting
// for the writer, the rest of a torn write and whether the writer is writing (held
// to append, to swap them out and for a Send's one write that never waits, never
// for a write that may wait); all three are leaves but for that write, which only
// tries the service's send lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/service.h"
#include "protocol/can_codec.h"
#include "protocol/peer_stream.h"
#include "tools/common/device_options.h"

namespace canwire::hub {

class DeviceSink {
public:
    // A connection to the device was made (`peer` is its key) / has ended.
    virtual void DeviceUp(const std::string& peer) = 0;
    virtual void DeviceDown(const std::string& peer) = 0;
    // Packets read from connection `peer` at `hostMicros` (wall clock). The views
    // are valid during the call.
    virtual void FromDevice(const std::string& peer, const std::vector<internal::PacketView>& packets,
                            std::int64_t hostMicros) = 0;

protected:
    ~DeviceSink() = default;
};

class DeviceLink : private internal::IConnectionReceiver {
public:
    // Frames queued for the device at most; a full queue drops its oldest (counted).
    static constexpr std::uint32_t QUEUE_FRAMES = 65536;

    DeviceLink(const cli::DeviceOptions& options, DeviceSink& sink);
    ~DeviceLink();  // Stop
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Client mode: connects (one attempt, as VCI_StartCAN does); server mode:
    // listens. False with the reason.
    bool Start(std::string& error);
    void Stop();
    // Queues CAN packets for the device, in order (or writes a few at once, see
    // above); never waits.
    void Send(const std::array<std::uint8_t, internal::CAN_PACKET_SIZE>* packets, std::size_t count);
    // The device's time-stamp clock now, as far as the hub can tell (its latest
    // stamp, moved on by the host time since it arrived, and never earlier than
    // the answer before, unless the clock went back by more than a second); 0
    // before any stamp.
    std::uint32_t StampNow() const;
    internal::LinkSnapshot Link() const { return link.Snapshot(); }
    std::uint32_t Connections() const { return connections.load(); }
    // Frames queued for the device now, those the writer has taken but not yet
    // written included.
    std::size_t Backlog() const { return queued.load() + inHand.load(); }
    // Runs on the writer thread after each write that left fewer than `below`
    // frames queued (it must not block): how a reader held back is told to go on.
    void SetDrained(std::size_t below, std::function<void()> signal);
    std::uint64_t FramesToDevice() const { return framesToDevice.load(); }
    std::uint64_t FramesNotSent() const { return framesDropped.load() + framesFailed.load(); }
    std::int32_t LinkTimeoutMs() const { return link.LinkTimeoutMs(); }
    std::int32_t ConnectTimeoutMs() const { return link.ConnectTimeoutMs(); }

private:
    using OutPacket = std::array<std::uint8_t, internal::CAN_PACKET_SIZE>;

    internal::ConnectionSlot Opened(const char* peerKey) override;
    void Received(internal::ConnectionSlot slot, const char* peerKey, const char* data, int length) override;
    void Closed(internal::ConnectionSlot slot, const char* peerKey) override;
    void WriteLoop();
    // Send's write at once, under outMutex: true when the service took the frames
    // (all, or some with the rest of a torn one left in `rest` for the writer);
    // false when they are to be queued.
    bool WriteNowLocked(const OutPacket* packets, std::size_t count);
    // The writer's write of what it took: the rest of a torn write first, then the
    // frames in writes of kWriteFrames, the heartbeat looked at between them.
    std::int64_t WriteTaken(std::vector<OutPacket>& batch, std::int64_t nextHeartbeat);
    // Sends the heartbeat when it is due; returns when the next one is.
    std::int64_t HeartbeatIfDue(std::int64_t nextHeartbeat);
    void NoteStamps(const std::vector<internal::PacketView>& packets);

    const cli::DeviceOptions options;
    DeviceSink& sink;
    internal::LinkRecord link{static_cast<std::uint32_t>(internal::CAN_PACKET_SIZE)};
    std::unique_ptr<internal::IService> service;

    std::mutex streamsMutex;
    std::vector<std::unique_ptr<internal::PeerStream>> streams;  // by slot; null: free
    std::vector<internal::PacketView> views;                     // receive thread only

    mutable std::mutex clockMutex;
    std::uint32_t lastStamp = 0;
    std::int64_t lastStampMicros = 0;  // steady clock when it arrived
    mutable std::uint32_t lastGiven = 0;  // StampNow's latest answer

    // The frames the clients sent, in order, for the writer. The writer swaps the
    // whole list out for its own (emptied) one, so a frame is copied once on its
    // way in and the storage of both lists is kept from batch to batch.
    std::mutex outMutex;
    std::condition_variable outArrived;
    std::vector<OutPacket> pending;            // under outMutex
    // Under outMutex: the bytes of the frame a write at once tore, which the
    // service's next write must begin with (the writer writes them before anything
    // else, its heartbeat included); and whether the writer is writing, when
    // nothing may be written at once.
    std::string rest;
    std::size_t restFrom = 0;  // how far into its frame `rest` begins (0..23)
    std::string restInHand;    // the writer's, taken from `rest`, and its start
    std::size_t restInHandFrom = 0;
    bool writerBusy = false;
    std::atomic<std::size_t> queued{0};        // pending.size()
    std::atomic<std::size_t> inHand{0};        // taken by the writer, not yet written
    std::atomic<std::uint64_t> framesDropped{0};
    std::size_t drainedBelow = 0;  // set before Start
    std::function<void()> drained;
    std::atomic<bool> stopFlag{false};
    std::thread writer;
    std::atomic<std::uint32_t> connections{0};
    std::atomic<std::uint64_t> framesToDevice{0};
    std::atomic<std::uint64_t> framesFailed{0};
};

}  // namespace canwire::hub
