// TcpServer: the service that listens on a local port on all interfaces, accepts
// up to MAX_CLIENTS device connections, reads every connection with its own key
// "<peer address>:<peer port>", and writes the same bytes to all of them.
// Threading: Start/Stop/destruction on the device's controlling thread; Send,
// ClientCount, GetClient and RemoveClient from any thread. acceptThread runs
// AcceptLoop; receiveThread runs ReceiveLoop and the receiver, with no
// lock held, so they may call any of these back (but not Stop). `clientsMutex` is a
// leaf lock held only to read or change the list, never during a socket call; each
// peer's `writeMutex` keeps its writers apart and is held for one bounded write;
// Send only ever tries it, never waits on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/service.h"
#include "net/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace canwire::internal {

class TcpServer : public IService {
public:
    // Most devices served at once. A connection accepted while this many are
    // connected is closed at once, never counted; the device may try again later.
    static constexpr std::int32_t MAX_CLIENTS = 1024;

    TcpServer(std::uint16_t localPort, std::int32_t backlog);
    ~TcpServer() override;  // performs Stop

    // Stops first, then create, bind (all interfaces), listen, start both threads.
    // False when the port cannot be bound or listened on (or the OS gives no wake-up
    // handle or readiness wait); then no thread runs.
    bool Start() override;
    // Pauses 10 ms, stops accepting, shuts down every peer's sending side and reads
    // (dropping) what peers still send until they close or CLOSE_DRAIN_MS pass,
    // then closes every peer and joins both threads. Cuts blocked writes short.
    bool Stop() override;
    // Writes to every peer, each write whole, outside the list's lock (on a
    // snapshot): first what each peer takes at once (a peer another Send is writing
    // to is passed over), then the rest of the peers left mid-write and the passed
    // over ones, all under one deadline of the write bound, so that a peer that
    // stopped reading delays no peer with room and one call waits at most one bound.
    // A peer whose write fails, times out or stops part-way is reset and removed at
    // once, so no later Send waits for it. True when at least one peer took all bytes.
    bool Send(const char* data, int length) override;
    // The same writes; the most bytes any one peer took (`length` when Send is true).
    int SendTaken(const char* data, int length) override;

    // The peer list, as IService states it.
    std::int32_t ClientCount() override;
    bool GetClient(std::uint32_t index, TcpSocket& out) override;
    bool RemoveClient(std::int32_t handle) override;
    // Port the listening socket is bound to (0 when not listening).
    std::uint16_t BoundPort() const;

private:
    struct Peer;
    using PeerPtr = std::shared_ptr<Peer>;

    void AcceptLoop();
    void ReceiveLoop();
    // Removes `peer` from the list when it is still there, then ends it and wakes
    // the receive thread, which reports the end. With a failure the peer is given
    // up: reset and counted lost; with None (a drop by the host) closed in order.
    // False when it was gone already.
    bool Retire(const PeerPtr& peer, LinkFailure failure);

    const std::uint16_t localPort;
    const std::int32_t backlog;
    // Used by acceptThread and closed by Stop; the record's socket reference is atomic.
    TcpSocket listenSocket;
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
};

}  // namespace canwire::internal
