// Device: one open (device type, device index) pair: its settings, references,
// queues, per-peer streams, the texts learnt from the device, the heartbeat and the
// connection life cycle. Member functions live in device/*.cpp, one concept each
// (the channel data paths in channel_data_paths.cpp).
// Threading: host threads call the public operations (the host keeps StartChannel,
// ResetChannel and SetReference apart from other calls on the same device); the
// service's receive thread runs OnData and the dispatch handlers; the heartbeat
// thread runs HeartbeatLoop. Lock order: the server's clientsMutex, then
// streamsMutex or a stream's mutex or textsMutex, then a queue's lock; none of the
// last three is held with another of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.h"
#include "buffer/bounded_queue.h"
#include "device/model_table.h"
#include "device/stop_event.h"
#include "net/service.h"
#include "protocol/packet.h"
#include "protocol/peer_stream.h"

namespace canwire {

constexpr std::int32_t WORK_MODE_SERVER = 1;
constexpr std::int32_t SERVER_BACKLOG = 100;
constexpr std::uint32_t RX_QUEUE_CAPACITY = 1000000;
constexpr std::uint32_t ERR_QUEUE_CAPACITY = 100000;
constexpr std::uint32_t REPORT_QUEUE_CAPACITY = 100000;
constexpr std::uint32_t TRANSMIT_BATCH = 60;
constexpr std::int32_t RECEIVE_POLL_MS = 10;  // a receive wait lasts at most whole multiples of it

// The settings a service is created from.
struct ServiceSettings {
    std::int32_t workMode = 0;
    std::string remoteIp;
    std::uint16_t remotePort = 0;
    std::uint16_t localPort = 0;
};

// Internal knobs; the exported library always uses the defaults. Tests pass a short
// heartbeat interval or a factory that makes a fake service.
struct DeviceOptions {
    std::chrono::milliseconds heartbeatInterval{5000};
    std::function<std::unique_ptr<IService>(const ServiceSettings&)> serviceFactory;  // empty: TCP
};

class Device {
public:
    Device(std::uint32_t type, std::uint32_t index, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint32_t ChannelCount() const { return channelCount; }
    std::uint32_t StartedChannels() const { return startedChannels.load(); }
    IService* Service() const { return service.get(); }

    // References (types 0, 1, 2, 4 here; 5, 6, 7, 9, 10 in server_references.cpp).
    bool GetReference(std::uint32_t type, void* data);
    bool SetReference(std::uint32_t type, const void* data);
    std::uint32_t DrainReports(DeviceReport* reports, std::uint32_t count);

    // Channel start and connection life cycle.
    bool StartChannel(std::uint32_t channel);
    bool ResetChannel(std::uint32_t channel);
    bool Connect();
    bool Disconnect();

    // Channel data paths.
    std::uint32_t Transmit(std::uint32_t channel, const CanFrame* frames, std::uint32_t count);
    std::uint32_t Receive(std::uint32_t channel, CanFrame* buffer, std::uint32_t count, std::int32_t waitMs);
    std::uint32_t GetReceiveNum(std::uint32_t channel) const;
    void ClearBuffer(std::uint32_t channel);
    bool ReadErrInfo(std::uint32_t channel, ErrInfo* record);

    bool ReadBoardInfo(BoardInfo* info);

    // Receive path: the service's ReceiveCallback.
    void OnData(const char* peerKey, const std::uint8_t* data, std::uint32_t length);

private:
    PeerStream& FindOrCreateStream(const char* peerKey);
    void DispatchPackets(const char* peerKey, const std::vector<PacketView>& packets);
    void OnCanPacket(const PacketView& packet);
    void HandleReport(const PacketView& packet);
    void HandleSerialBytes(const char* peerKey, const PacketView& packet);
    void HandleMarker();
    void HandleSerialText(const char* peerKey, const PacketView& packet);
    void HeartbeatLoop();
    bool ChannelStarted(std::uint32_t channel) const;
    std::unique_ptr<IService> CreateService() const;
    // Server-side references: "the server" is the service when it is a TcpServer.
    class TcpServer* Server() const;
    std::uint32_t PeerCount() const;
    bool ReadPeerInfo(void* clientInfo) const;
    bool DropPeer(const void* clientInfo);

    const DeviceOptions options;

    const std::uint32_t deviceType;
    const std::uint32_t deviceIndex;  // stored, read by no operation
    std::uint32_t channelCount = 4;
    std::string remoteIp;
    std::uint16_t remotePort = 0;
    std::int32_t workMode = 0;
    std::uint16_t localPort = 0;
    std::unique_ptr<IService> service;
    std::atomic<std::uint32_t> startedChannels{0};  // bit n = channel n started

    std::array<BoundedQueue<CanFrame>, MAX_CHANNELS> rxQueues;
    std::array<BoundedQueue<ErrInfo>, MAX_CHANNELS> errQueues;
    BoundedQueue<DeviceReport> reportQueue;

    std::vector<std::unique_ptr<PeerStream>> streams;  // in order of creation
    std::mutex streamsMutex;                           // guards streams
    std::vector<PacketView> rxPackets;                 // receive thread only; reused per read
    // Receive thread only: the frames and markers one list brings each channel, in
    // order, pushed onto its queue under one lock at the end of the list.
    std::array<std::vector<CanFrame>, MAX_CHANNELS> rxBatches;

    // Guards the three texts: written on the receive thread, emptied by Connect,
    // read whole by ReadBoardInfo on a host thread.
    std::mutex textsMutex;
    std::string primaryPeer;
    std::string serialHex;
    std::string serialText;

    StopEvent stopEvent;
    std::thread heartbeatThread;
};

}  // namespace canwire
