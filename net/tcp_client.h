// TcpClient: the service that connects to the device's address and port, holds one
// connection with dead-link detection (link timeout and keep-alive), hands every
// received chunk to the receiver under the key "<configured address text>:<port>",
// reports each connection's end and the link's state to its LinkRecord, and
// reconnects by itself after a loss: at once after a connection that lasted a
// second or more, otherwise (and after every failed attempt) after a 1000 ms pause,
// until stopped. One attempt lasts at most the connect timeout. Every client of the
// process is served by the one ClientLoop thread: its connects are non-blocking and
// watched there, its reads never wait, so no client's stall, connect or
// reconnection holds up another's data. A host that waits for frames may read the
// connection itself meanwhile (ReceiveHandOver), taking the turn from the loop
// between two of its reads; the loop does not watch the connection while it leads.
// Threading: Start/Stop/destruction on the device's controlling thread; Send (and
// SendTaken, SendNow, SendOrDefer, EndStarts) from any thread; the loop thread
// runs the member calls (OnReady, OnDue) and the receiver, with no lock held; a
// leading host runs ReadOnce, Pause and Resume. `socketMutex` guards `current`,
// `connected`, `receiveEnded`, the start's outcome and `startsEnded` and is never
// held during a blocking call; `sendMutex` keeps writers apart, is held for one
// bounded write and also guards the rest a torn SendNow owes; `writerMutex` (a
// leaf, taken alone or under sendMutex) guards `writer`, so the loop drops a
// connection's writer without waiting for a write; `deferredMutex` (a leaf the
// same way) guards a deferred short write; a Connection's own mutex (a leaf)
// guards its give-up record. The loop-thread state (phase, the attempt, the
// connection served) is touched by the loop's calls only, and by Start and Stop
// while the client is not a member.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/client_loop.h"
#include "net/link_record.h"
#include "net/peer_key.h"
#include "net/service.h"
#include "platform/socket.h"

namespace canwire::internal {

class TcpClient : public IService, private ReceiveHandOver::IReader, private ClientLoop::IMember {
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
    // 255.255.255.255), a socket that cannot be created or a failed attempt (then the
    // client is no member of the loop, and no callback of it runs); the link record
    // says why. Blocks for one attempt, at most the connect timeout.
    bool Start() override;
    // Stop request; a connected socket's sending side is shut down and the device's
    // remaining bytes are read and dropped until it closes or CLOSE_DRAIN_MS pass;
    // then the socket is closed and the client leaves the loop: when Stop returns
    // no callback for it runs. Always true.
    bool Stop() override;
    // True only when the connection took all `length` bytes. A write that fails,
    // times out or stops part-way gives the connection up with a reset (the
    // loop then reconnects), so no torn packet is followed by more bytes on the
    // same stream and no byte of it arrives later.
    bool Send(const char* data, int length) override;
    // The bytes the connection took: all, or those written before the write failed
    // (then the connection is shut down as by Send).
    int SendTaken(const char* data, int length) override;
    // As IService states: never waits for the send lock or for room. In the rare
    // case that the kernel takes part of the bytes only, the rest follows as a
    // Send's would (bounded), so the stream is never left mid-packet.
    void SendOrDefer(const char* data, int length) override;
    // What the connection's kernel takes at once, written without waiting (see
    // IService::SendNow): 0 when another writer holds the connection or its socket
    // has no room, -1 when there is no live connection (a write that fails gives the
    // connection up, as Send does). After a torn write the next Send or SendTaken
    // begins with the rest; when the connection was replaced meanwhile, that rest
    // is skipped and counted as taken: its packet ended with the connection that
    // began it, whose unacknowledged bytes were reported lost.
    int SendNow(const char* data, int length) override;
    // As IService states: a Start waiting for its attempt stops it at once (as a
    // Stop would: the loop drops the connects under way) and returns false; later
    // Starts fail at once.
    void EndStarts() override;

private:
    using Clock = std::chrono::steady_clock;
    // Most connects one attempt keeps in flight at once.
    static constexpr std::size_t MAX_CONNECTS = 8;
    // The loop's `which` of the connection; the connects under way use 0 .. MAX_CONNECTS-1.
    static constexpr std::uint32_t CONNECTION_WATCH = MAX_CONNECTS;

    // One connection: its socket and, once given up, why and what it still held.
    struct Connection {
        Connection(platform::SharedSocket socket_, std::shared_ptr<ClientLoop> loop_, ClientLoop::Id member_)
            : socket(std::move(socket_)), loop(std::move(loop_)), member(member_) {}
        // Resets the connection once (later calls only return false): records the
        // failure and the unacknowledged bytes less `partialBytes` (written of a
        // packet that was not reported as sent).
        bool GiveUp(LinkFailure failure, std::int32_t partialBytes);
        // Tells the loop to look at the connection (a writer gave it up: not every
        // OS reports a socket shut down on this side as ready).
        void Poke() const { loop->Post(member); }
        const platform::SharedSocket socket;
        const std::shared_ptr<ClientLoop> loop;  // the loop serving it outlives it
        const ClientLoop::Id member;
        std::mutex mutex;  // leaf; guards the three fields below
        bool givenUp = false;
        LinkFailure failure = LinkFailure::None;
        std::uint64_t heldBytes = 0;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    // What the loop does for this client now.
    enum class Phase : std::uint8_t { Idle, Connecting, Connected, Pausing, Ended };
    // How the attempt that Start waits for ended.
    enum class StartOutcome : std::uint8_t { Pending, Made, Failed };

    // ClientLoop::IMember, on the loop thread.
    void OnReady(std::uint32_t which) override;
    void OnDue() override;

    // One bounded attempt, staggered (see above): begun, then stepped on every
    // report of a connect under way, every slice and every due time, until one
    // connect is made (installed and served), the bound passes, an answer refuses
    // it, or a stop.
    void BeginAttempt();
    void StepAttempt();
    // Starts one more connect in a free place; false (the reason in the attempt's
    // failure) when it fails at once.
    bool BeginOne();
    // Resets the connects still under way and unwatches them.
    void DropPending();
    // The attempt failed (or a stop ended it): Start hears of it, or the loop pauses.
    void AttemptFailed(LinkFailure why);
    // The made connection becomes `current` and the writer's, unless a stop came
    // first (false); then it is served.
    bool Install(platform::SharedSocket winner);
    void Serve(const ConnectionPtr& connection);
    // The connection is readable (or ended): reads what is there, without waiting.
    void ReadReady();
    // The connection served has ended (its last read reported, the turn held):
    // reports the end, then reconnects, pauses, or ends after a stop.
    void EndConnection(platform::SocketError why);
    void PauseUntil(Clock::time_point until);
    // No more work for this client: Stop may go on.
    void Ended();
    // Start's attempt ended.
    void TellStart(StartOutcome outcome, LinkFailure why);
    // Stop's last step, with the client no member any more: whatever the loop did
    // not finish (a connection not yet reported closed, connects under way).
    void FinishAfterLeaving();

    // ReceiveHandOver::IReader: a waiting host's read of the connection being
    // served, while it holds the turn, and its taking and giving back of the turn.
    int ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) override;
    void Pause() override;
    void Resume() override;

    void SetWriter(ConnectionPtr connection);
    // With the send lock held: writes the deferred bytes, if any, without waiting
    // for room (they wait on when there is none, unless newer ones came, and while
    // a torn SendNow's rest is owed: that rest goes first).
    void WriteDeferred();
    // Gives up `target` after a failed or torn write and keeps Send off it.
    void DropWriter(const ConnectionPtr& target, platform::SocketError why);
    // Under sendMutex: how many of the first `length` bytes of a write to `target`
    // are the rest of a packet SendNow tore on a connection that is no longer the
    // writer's (they are skipped), and forgets the torn packet.
    int TakeStaleRest(const ConnectionPtr& target, int length);
    std::string Peer() const;

    const std::string remoteIp;
    const std::uint16_t remotePort;
    // Built once from the configured text verbatim, so it survives reconnections.
    const PeerKeyBuffer peerKey;

    // Guards current, connected, receiveEnded, startOutcome, startWhy and
    // startsEnded; pairs with stateChanged. Leaf lock: nothing is taken under it.
    std::mutex socketMutex;
    std::condition_variable stateChanged;  // the start's outcome, the loop's last work
    ConnectionPtr current;                 // the connection Stop ends
    bool connected = false;                // `current` is a live connection
    bool receiveEnded = true;              // the loop has nothing more to do for this client
    StartOutcome startOutcome = StartOutcome::Pending;
    LinkFailure startWhy = LinkFailure::None;
    bool startsEnded = false;  // EndStarts came; never cleared

    // One writer at a time: held for one write, which the write bound and a
    // shutdown keep short.
    std::mutex sendMutex;
    // Guards `writer`, the connection Send writes to. Leaf lock.
    std::mutex writerMutex;
    ConnectionPtr writer;
    // Guards `deferred`: a short write SendOrDefer could not make at once. Leaf lock.
    std::mutex deferredMutex;
    std::vector<char> deferred;
    // Under sendMutex: the bytes of a packet SendNow tore that the caller still
    // owes, and the connection they belong to.
    int owedBytes = 0;
    ConnectionPtr owedTo;

    std::atomic<bool> stopFlag{false};

    // The loop while a member of it (set and cleared by Start and Stop).
    std::shared_ptr<ClientLoop> loop;
    ClientLoop::Id memberId = 0;

    // The loop thread's state (see the threading note above).
    Phase phase = Phase::Idle;
    bool startsAttempt = false;  // the attempt under way is Start's
    struct Attempt {
        std::uint32_t target = 0;
        Clock::time_point deadline;
        Clock::time_point nextStart;
        Clock::duration stagger{};
        LinkFailure failure = LinkFailure::TimedOut;
        std::array<platform::SharedSocket, MAX_CONNECTS> pending{};
    } attempt;
    Clock::time_point pauseUntil;
    Clock::time_point madeAt;
    // The connection being served and its slot, for a host that holds the turn
    // (written by the loop before it offers the reading); and why a host's read met
    // the connection's end, should it read the error first.
    ConnectionPtr serving;
    ConnectionSlot servingSlot = NO_SLOT;
    std::atomic<platform::SocketError> hostSawEnd{platform::SocketError::None};
    std::vector<char> buffer;  // the loop's reads: RECEIVE_CHUNK, or DRAIN_CHUNK after a stop
};

}  // namespace canwire::internal
