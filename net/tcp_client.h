// TcpClient: the service that connects to the device's address and port, holds one
// connection with dead-link detection (link timeout and keep-alive), hands every
// received chunk to the receiver under the key "<configured address text>:<port>",
// reports each connection's end and the link's state to its LinkRecord, and
// reconnects by itself after a loss: at once after a connection that lasted a
// second or more, otherwise (and after every failed attempt) after a 1000 ms pause,
// until stopped. One attempt lasts at most the connect timeout. A host that waits
// for frames may read the connection itself meanwhile (ReceiveHandOver), taking
// the turn from the receive thread between two of its reads.
// Threading: Start/Stop/destruction on the device's controlling thread; Send (and
// SendTaken, SendNow) from any thread; the receive thread runs ReceiveLoop and the receiver (no lock held).
// `socketMutex` guards `current`, `connected` and `receiveEnded` and is never held
// during a blocking call; `sendMutex` keeps writers apart and is held for one
// bounded write; a Connection's own mutex (a leaf) guards its give-up record.
// Neither of the first two is taken while holding the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/link_record.h"
#include "net/peer_key.h"
#include "net/service.h"
#include "platform/socket.h"

namespace canwire::internal {

class TcpClient : public IService, private ReceiveHandOver::IReader {
public:
    // Pause before the next connection attempt after a failed one, and after a
    // connection that ended within this time of being made (a device that accepts
    // and drops at once is not hammered).
    static constexpr int RETRY_PAUSE_MS = 1000;
    // Within one attempt a further connect begins this often beside those under
    // way: the kernel repeats a lost SYN only after 1 s, then 2 s, so a single
    // connect would leave a healed network unused for up to 2 s, then the pause.
    static constexpr int CONNECT_STAGGER_MS = 500;

    TcpClient(const char* remoteIp, std::uint16_t remotePort);
    ~TcpClient() override;  // performs Stop

    // False for an address that is not four dotted decimal parts 0..255 (or is
    // 255.255.255.255), a socket that cannot be created or a failed attempt (then no
    // thread runs); the link record says why. Blocks for one attempt, at most the
    // connect timeout.
    bool Start() override;
    // Stop request; a connected socket's sending side is shut down and the device's
    // remaining bytes are read and dropped until it closes or CLOSE_DRAIN_MS pass;
    // then the socket is closed and the receive thread joined. Always true.
    bool Stop() override;
    // True only when the connection took all `length` bytes. A write that fails,
    // times out or stops part-way gives the connection up with a reset (the
    // receive thread then reconnects), so no torn packet is followed by more bytes
    // on the same stream and no byte of it arrives later.
    bool Send(const char* data, int length) override;
    // The bytes the connection took: all, or those written before the write failed
    // (then the connection is shut down as by Send).
    int SendTaken(const char* data, int length) override;
    // What the connection's kernel takes at once, written without waiting (see
    // IService::SendNow): 0 when another writer holds the connection or its socket
    // has no room, -1 when there is no live connection (a write that fails gives the
    // connection up, as Send does). After a torn write the next Send or SendTaken
    // begins with the rest; when the connection was replaced meanwhile, that rest
    // is skipped and counted as taken: its packet ended with the connection that
    // began it, whose unacknowledged bytes were reported lost.
    int SendNow(const char* data, int length) override;

private:
    // One connection: its socket and, once given up, why and what it still held.
    struct Connection {
        explicit Connection(platform::SharedSocket socket_) : socket(std::move(socket_)) {}
        // Resets the connection once (later calls only return false): records the
        // failure and the unacknowledged bytes less `partialBytes` (written of a
        // packet that was not reported as sent).
        bool GiveUp(LinkFailure failure, std::int32_t partialBytes);
        const platform::SharedSocket socket;
        std::mutex mutex;  // leaf; guards the three fields below
        bool givenUp = false;
        LinkFailure failure = LinkFailure::None;
        std::uint64_t heldBytes = 0;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void ReceiveLoop();
    // Reads one connection until it ends, between NotifyOpened and NotifyClosed;
    // the failure that ended it (None after a stop).
    LinkFailure Serve(const ConnectionPtr& connection);
    // Serve's reads: alone (blocking reads), or sharing the turn with waiting hosts
    // (reads that never wait, and a wait for input that a host's request ends).
    // Both end with the connection's end (the reason in *why) or a stop's drain.
    void ReadAlone(const platform::SocketHandle& socket, ConnectionSlot slot, platform::SocketError* why);
    void ReadSharing(const platform::SocketHandle& socket, ConnectionSlot slot, ReceiveHandOver& handOver,
                     platform::SocketError* why);
    // After a stop request: reads and drops, in large reads, until the device
    // closes (so that it can finish); nobody wants the bytes any more.
    void DrainAfterStop(const platform::SocketHandle& socket);
    // ReceiveHandOver::IReader: a waiting host's read of the connection being
    // served, while it holds the turn.
    int ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) override;
    bool MoreToRead() const override { return hostReadFilled; }
    // One bounded attempt: checks the address, connects a new socket (staggered,
    // see above) and, on success, installs it. False when stopped or failed, the
    // failure in *why.
    bool Attempt(LinkFailure* why);
    // Its steps. The staggered connects to `target` until one is made (returned),
    // the attempt's bound passes, an answer refuses it or a stop (null, the reason
    // in *failure); the others are reset.
    platform::SharedSocket ConnectStaggered(std::uint32_t target, LinkFailure* failure);
    // Starts one more connect; false (the reason in *failure) when it fails at once.
    bool BeginOne(std::uint32_t target, std::vector<platform::SharedSocket>* pending,
                  std::vector<platform::NativeSocket>* handles, LinkFailure* failure);
    // Looks at the connects a wait reported finished: the first made becomes
    // *winner (taken out of the lists); false when one was answered with a refusal
    // (the reason in *failure), which ends the attempt.
    bool TakeFinished(const bool* done, const platform::SocketError* results,
                      std::vector<platform::SharedSocket>* pending, std::vector<platform::NativeSocket>* handles,
                      platform::SharedSocket* winner, LinkFailure* failure);
    // The made connection becomes `current` and the writer's, unless a stop came first.
    bool Install(platform::SharedSocket winner);
    // Sleeps up to `ms`, returning early once stopFlag is set.
    void WaitUnlessStopped(int ms);
    void SetWriter(ConnectionPtr connection);
    // Under sendMutex: how many of the first `length` bytes of a write are the rest
    // of a packet SendNow tore on a connection that is no longer the writer's (they
    // are skipped), and forgets the torn packet.
    int TakeStaleRest(int length);
    std::string Peer() const;

    const std::string remoteIp;
    const std::uint16_t remotePort;
    // Built once from the configured text verbatim, so it survives reconnections.
    const PeerKeyBuffer peerKey;

    // Guards current, connected and receiveEnded; pairs with stateChanged.
    // Leaf lock: nothing is taken under it.
    std::mutex socketMutex;
    std::condition_variable stateChanged;  // a stop request, the receive thread's end
    ConnectionPtr current;                 // the connection Stop ends
    bool connected = false;                // `current` is a live connection
    bool receiveEnded = true;              // no receive thread runs, or it has finished

    // One writer at a time: held for one write, which the write bound and a
    // shutdown keep short. Guards `writer`, the connection Send writes to.
    std::mutex sendMutex;
    ConnectionPtr writer;
    // Under sendMutex: the bytes of a packet SendNow tore that the caller still
    // owes, and the connection they belong to.
    int owedBytes = 0;
    ConnectionPtr owedTo;

    std::thread receiveThread;
    std::atomic<bool> stopFlag{false};

    // The connection being served and its slot, for a host that holds the turn
    // (written by the receive thread before it offers the reading); and why a
    // host's read met the connection's end, should it read the error first.
    ConnectionPtr serving;
    ConnectionSlot servingSlot = NO_SLOT;
    std::atomic<platform::SocketError> hostSawEnd{platform::SocketError::None};
    bool hostReadFilled = false;  // the leading host's last read filled its buffer
};

}  // namespace canwire::internal
