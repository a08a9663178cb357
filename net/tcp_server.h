// TcpServer: the service that listens on a local port on all interfaces, accepts
// up to MAX_CLIENTS device connections, reads every connection with its own key
// "<peer address>:<peer port>", and writes the same bytes to all of them without
// ever waiting for one: what a device's kernel does not take at once waits in that
// device's own bounded send buffer, which the receive thread flushes as room comes.
// Threading: Start/Stop/destruction on the device's controlling thread; Send,
// ClientCount, GetClient and RemoveClient from any thread. acceptThread runs
// AcceptLoop; receiveThread runs ReceiveLoop (reads, flushes, the receiver), with
// no lock held while the receiver runs, so it may call any of these back (but not
// Stop). `clientsMutex` is a leaf lock held only to read or change the list, never
// during a socket call; each peer's `sendMutex` (a leaf too) guards its send buffer
// and is held only for writes that never wait; `flushMutex` guards the flush
// requests. No two of them are ever held at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/peer_list.h"
#include "net/send_buffer.h"
#include "net/service.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace canwire::internal {

class TcpServer : public IService, public IPeerList {
public:
    // Most devices served at once. A connection accepted while this many are
    // connected is closed at once, never counted; the device may try again later.
    static constexpr std::int32_t MAX_CLIENTS = 1024;
    // What each device's send buffer holds beyond its kernel's share: one whole
    // transmit write (17 batches of 60 frames of 24 bytes), about 100 ms of a fully
    // loaded 1 Mbit/s bus, so a device that reads keeps up and one that does not
    // loses frames after that, never holding up the host.
    static constexpr std::size_t PEER_BUFFER_BYTES = 24480;

    TcpServer(std::uint16_t localPort, std::int32_t backlog);
    ~TcpServer() override;  // performs Stop

    // Stops first, then create, bind (all interfaces), listen, start both threads.
    // False when the port cannot be bound or listened on (or the OS gives no wake-up
    // handle or readiness wait); then no thread runs.
    bool Start() override;
    // Pauses 10 ms, stops accepting, lets every peer's send buffer go out, shuts
    // down each peer's sending side and reads (dropping) what peers still send
    // until they close or CLOSE_DRAIN_MS pass, then closes every peer and joins
    // both threads.
    bool Stop() override;
    // Hands the bytes to every peer outside the list's lock (on a snapshot) and
    // never waits: each peer's kernel takes what it has room for, its send buffer
    // queues the rest (behind what it held already). A write is cut only between
    // records (SetSendRecordBytes; a packet shorter than a frame is always queued);
    // the records that do not fit a full buffer are lost for that peer, and the
    // frames among them that another peer took (and so are reported sent) are
    // counted lost. A peer whose
    // write fails is reset and removed at once; one whose buffer makes no progress
    // for the write bound is given up by the receive thread. True when at least one
    // peer took (sent or queued) all bytes.
    bool Send(const char* data, int length) override;
    // The same; the most bytes any one peer took (`length` when Send is true).
    int SendTaken(const char* data, int length) override;
    // SendTaken itself: it never waits and never tears a packet (what a peer's
    // kernel takes of a record, the peer's buffer completes), so whatever it
    // reports, nothing is owed.
    int SendNow(const char* data, int length) override { return SendTaken(data, length); }

    // The peer list, as IPeerList states it.
    std::int32_t ClientCount() override;
    bool GetClient(std::uint32_t index, PeerRecord& out) override;
    bool RemoveClient(std::int32_t handle) override;
    // Port the listening socket is bound to (0 when not listening).
    std::uint16_t BoundPort() const;

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    struct ReceiveState;

    void AcceptLoop();
    // The receive thread: brings its watched set up to date, waits, serves what is
    // ready (reads and flushes) and gives up stalled peers, until stopped and empty.
    void ReceiveLoop();
    // Its steps, on the receive thread's own state.
    void SyncWatched(ReceiveState& state);
    void Watch(ReceiveState& state, PeerPtr peer);
    void Release(ReceiveState& state, std::uint32_t token);
    void WatchRequestedFlushes(ReceiveState& state);
    std::int32_t NextWaitMs(const ReceiveState& state) const;
    void ServeReady(ReceiveState& state, std::uint32_t token);
    void ReadChunk(ReceiveState& state, std::uint32_t token);
    void Flush(ReceiveState& state, std::uint32_t token);
    void GiveUpStalled(ReceiveState& state);
    // Send's part for one peer: what it took (sent or queued), -1 when the write
    // failed (the reason in *why), or less when the peer takes nothing any more.
    int Offer(const PeerPtr& peer, const char* data, int length, int record, bool always, platform::SocketError* why);
    // Asks the receive thread to watch `peer` for room.
    void RequestFlush(const PeerPtr& peer);
    // Stop's part for one peer: its sending side is shut down once its buffer is out.
    void CloseSending(Peer& peer);
    // Removes `peer` from the list when it is still there, then ends it and wakes
    // the receive thread, which reports the end. With a failure the peer is given
    // up: reset and counted lost; with None (a drop by the host) closed in order.
    // False when it was gone already.
    bool Retire(const PeerPtr& peer, LinkFailure failure);

    const std::uint16_t localPort;
    const std::int32_t backlog;
    // Made by Start, used by acceptThread, shut down and let go by Stop; read and
    // replaced only through std::atomic_load/atomic_store/atomic_exchange.
    platform::SharedSocket listenSocket;
    std::thread acceptThread;
    std::thread receiveThread;
    std::atomic<bool> stopFlag{false};
    // Makes the receive thread's wait end at once: a peer added or removed, a stop.
    platform::WakeSignal wake;
    // The receive thread's wait: made by Start (with `wake` registered), used by
    // the receive thread only, let go by Stop after the join.
    std::unique_ptr<platform::Poller> poller;

    // Guards clients and clientsVersion; pairs with clientsChanged. Leaf lock.
    std::mutex clientsMutex;
    std::condition_variable clientsChanged;  // a peer left the list
    std::vector<PeerPtr> clients;            // acceptance order
    std::uint64_t clientsVersion = 0;        // changes with every change of `clients`

    // Guards flushRequests: peers whose send buffer began to hold bytes, for the
    // receive thread to watch for room. Leaf lock.
    std::mutex flushMutex;
    std::vector<PeerPtr> flushRequests;
};

}  // namespace canwire::internal
