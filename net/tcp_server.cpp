// TcpServer: listening socket, accept thread, receive thread blocked in one
// poller that every peer is registered with once, fan-out Send on a snapshot into
// per-peer send buffers that the receive thread flushes.
// Threading: see net/tcp_server.h.
//
// Design notes:
// - A Peer carries, from the accept on, its socket, its key (built once), its send
//   lock and its send buffer. `clients` is the list the host sees (count, index,
//   drop); the receive thread keeps its own watched set (the owner's slot per peer,
//   under the peer's poller token) and brings it up to date whenever clientsVersion
//   moves: a peer that left `clients` (closed by the device, dropped by the host,
//   failed, or closed by Stop) is reported closed exactly once and then let go,
//   which releases its handle.
// - A peer is registered with the poller when it is opened and removed from it
//   before it is let go, so no registered handle number can be closed and reused;
//   a wake-up reads only the peers reported ready, whatever the number watched.
//   Reads and writes never wait (ReceiveNow, SendNow): a stale readiness report
//   never blocks the thread.
// - Sends never wait on a device: under the peer's send lock, the buffer goes out
//   first (order), then the new bytes; what the kernel leaves waits in the buffer,
//   and the receive thread, asked once per buffer that begins to hold bytes, watches
//   that peer for room too until its buffer is empty. So a dead device costs the
//   host nothing but its lost frames, and a device with room never waits behind it.
// - A buffer that makes no progress for the write bound gives its peer up
//   (Stalled), as a write that waited that long did; a dead link is given up by the
//   link timeout first. What the peer's kernel and buffer still held is counted lost.
// - The receive thread waits without a time slice of its own; whatever changes
//   what it must watch (an accept, a removal, a flush request, a stop) signals
//   `wake`. While a buffer holds bytes it looks at stalls every STALL_CHECK_MS.
// - Accepted sockets get the link timeout and keep-alive, so a device that went
//   silent behind a partition is removed within the bound, not left listed. A peer
//   given up is reset (its unacknowledged bytes counted lost); one the host drops
//   or Stop ends is closed in order.
#include "net/tcp_server.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "net/peer_key.h"
#include "platform/sleep.h"

namespace canwire::internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int STOP_PAUSE_MS = 10;
constexpr int ACCEPT_RETRY_MS = 10;
// A safety net only: every event that matters signals the wake-up handle.
constexpr int WAIT_BOUND_MS = 1000;
constexpr int WAIT_FAILURE_PAUSE_MS = 10;
// How often the receive thread looks for stalled buffers while any holds bytes.
constexpr int STALL_CHECK_MS = 100;
// Readiness reports taken per wait; more ready peers are reported by the next.
constexpr std::size_t READY_CAPACITY = 256;
// The wake-up handle's token; peers' tokens count up from 0.
constexpr std::uint32_t WAKE_TOKEN = 0xFFFFFFFFu;
// Offer's answer for a peer that takes no more bytes (closing, or given up).
constexpr int NOT_WRITING = -2;

}  // namespace

namespace {

PeerRecord MakeRecord(const platform::SocketHandle& accepted, std::uint32_t address, std::uint16_t port) {
    PeerRecord record;
    platform::FormatIPv4(address, record.ip, sizeof record.ip);
    record.port = port;
    record.handle = accepted.Native();
    return record;
}

}  // namespace

struct TcpServer::Peer {
    Peer(platform::SharedSocket accepted, std::uint32_t address, std::uint16_t port)
        : record(MakeRecord(*accepted, address, port)), socket(std::move(accepted)),
          key(MakePeerKey(record.ip, record.port)) {}

    const PeerRecord record;              // as accepted; GetClient hands out copies
    const platform::SharedSocket socket;  // for reads and writes; closed when the peer is let go
    const PeerKeyBuffer key;

    // Guards the four fields below; every write to the socket is made under it.
    std::mutex sendMutex;
    SendBuffer held{PEER_BUFFER_BYTES};
    Clock::time_point progressAt;  // when `held` last began to hold bytes or moved
    bool closing = false;          // Stop: no more bytes; shut down once `held` is out
    bool given = false;            // given up or dropped: nothing is written any more
};

// The receive thread's own state: one entry per watched peer, indexed by its
// poller token; a free entry has no peer and its token waits in freeTokens.
struct TcpServer::ReceiveState {
    struct Watched {
        PeerPtr peer;
        ConnectionSlot slot = NO_SLOT;
        bool flushing = false;  // watched for room: its buffer holds bytes
    };
    std::vector<Watched> entries;
    std::vector<std::uint32_t> freeTokens;
    std::unordered_map<const Peer*, std::uint32_t> tokenOf;
    std::unordered_set<const Peer*> present;  // scratch of SyncWatched
    std::vector<PeerPtr> current;             // scratch of SyncWatched
    std::vector<PeerPtr> requests;            // scratch of WatchRequestedFlushes
    std::vector<std::uint32_t> ready = std::vector<std::uint32_t>(READY_CAPACITY);
    std::uint64_t seenVersion = 0;
    bool synced = false;
    std::size_t flushing = 0;  // entries watched for room
    Clock::time_point nextStallCheck;
    char buffer[RECEIVE_CHUNK];
    std::vector<char> dropped;  // the large reads of a Stop's drain
};

TcpServer::TcpServer(std::uint16_t localPort_, std::int32_t backlog_) : localPort(localPort_), backlog(backlog_) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start() {
    Stop();
    // A start that fails leaves the link stopped (no thread runs) with the reason.
    const std::string where = "port " + std::to_string(localPort);
    if (!wake.IsValid()) {
        Link().Failed(LinkFailure::Other, FailureText(LinkFailure::Other, where, 0), LinkState::Stopped);
        return false;
    }
    // Made here, so that a server that cannot wait for its peers fails to start.
    poller = std::make_unique<platform::Poller>();
    if (!poller->IsValid() || !poller->Add(wake.Handle(), WAKE_TOKEN)) {
        poller.reset();
        Link().Failed(LinkFailure::Other, FailureText(LinkFailure::Other, where, 0), LinkState::Stopped);
        return false;
    }
    platform::SharedSocket listening = platform::CreateTcpSocket();
    if (!listening || platform::Bind(*listening, 0, localPort) != 0 || platform::Listen(*listening, backlog) != 0) {
        Link().Failed(LinkFailure::ListenFailed, FailureText(LinkFailure::ListenFailed, where, 0), LinkState::Stopped);
        return false;
    }
    std::atomic_store(&listenSocket, std::move(listening));
    Link().SetDevices(0);
    Link().SetState(LinkState::Connected);
    wake.Drain();
    {
        std::lock_guard<std::mutex> lock(flushMutex);
        flushRequests.clear();
    }
    stopFlag.store(false);
    acceptThread = std::thread(&TcpServer::AcceptLoop, this);
    receiveThread = std::thread(&TcpServer::ReceiveLoop, this);
    return true;
}

bool TcpServer::Stop() {
    stopFlag.store(true);
    platform::SleepMs(STOP_PAUSE_MS);
    if (const platform::SharedSocket listening = std::atomic_exchange(&listenSocket, platform::SharedSocket{})) {
        listening->Shutdown();  // ends a pending Accept
    }
    if (acceptThread.joinable()) acceptThread.join();  // no peer is added after this
    wake.Signal();
    if (receiveThread.joinable()) {
        // What was written and queued goes out before the end of stream; the
        // receive thread flushes the buffers, reads (and drops) what the peers still
        // send and removes each that closes.
        std::vector<PeerPtr> peers;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            peers = clients;
        }
        for (const PeerPtr& peer : peers) CloseSending(*peer);
        std::unique_lock<std::mutex> lock(clientsMutex);
        clientsChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return clients.empty(); });
    }
    std::vector<PeerPtr> remaining;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        remaining.swap(clients);
        ++clientsVersion;
    }
    for (PeerPtr& peer : remaining) peer->socket->Shutdown();
    wake.Signal();
    if (receiveThread.joinable()) receiveThread.join();
    poller.reset();
    {
        std::lock_guard<std::mutex> lock(flushMutex);
        flushRequests.clear();
    }
    Link().SetDevices(0);
    Link().SetState(LinkState::Stopped);
    return true;
}

void TcpServer::CloseSending(Peer& peer) {
    std::lock_guard<std::mutex> lock(peer.sendMutex);
    peer.closing = true;
    if (peer.held.Empty()) peer.socket->ShutdownSend();  // else the last flush does it
}

bool TcpServer::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpServer::SendTaken(const char* data, int length) {
    std::vector<PeerPtr> targets;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        targets = clients;
    }
    // A write is cut only between records (whole batches of frames, as the owner
    // counts them). A packet shorter than a frame (the heartbeat, 5 bytes every
    // few seconds) is queued whatever the room: the host's own transmits must not
    // crowd it out, and a device that takes nothing is given up soon anyway.
    const int frameBytes = static_cast<int>(Link().BytesPerFrame());
    const int record = SendRecordBytes() > 0 ? SendRecordBytes() : length;
    const bool always = length < frameBytes;
    std::vector<int> taken(targets.size(), 0);
    std::vector<std::pair<PeerPtr, LinkFailure>> failed;
    int most = 0;  // the most bytes one peer took
    for (std::size_t i = 0; i < targets.size(); ++i) {
        platform::SocketError why = platform::SocketError::None;
        taken[i] = Offer(targets[i], data, length, record, always, &why);
        if (taken[i] == NOT_WRITING) continue;  // Stop lets it drain, or it is gone already
        if (taken[i] < 0) {
            failed.emplace_back(targets[i], FailureOf(why));
        } else if (taken[i] > most) {
            most = taken[i];
        }
    }
    // The frames reported sent (those some peer took) that a full buffer lost for
    // another peer: that device never gets them.
    if (length % frameBytes == 0) {
        std::uint64_t lostBytes = 0;
        for (int t : taken) {
            if (t >= 0 && t < most) lostBytes += static_cast<std::uint64_t>(most - t);
        }
        Link().FramesDropped(lostBytes / static_cast<std::uint64_t>(frameBytes));
    }
    for (const auto& entry : failed) Retire(entry.first, entry.second);
    return most;
}

int TcpServer::Offer(const PeerPtr& shared, const char* data, int length, int record, bool always,
                     platform::SocketError* why) {
    Peer& peer = *shared;
    bool began = false;
    int taken = 0;
    {
        std::lock_guard<std::mutex> lock(peer.sendMutex);
        if (peer.closing || peer.given) return NOT_WRITING;
        // What the buffer holds goes first, so the device gets the bytes in order.
        if (!peer.held.Empty()) {
            const int out = platform::SendNow(*peer.socket, peer.held.Front(), static_cast<int>(peer.held.FrontLength()), why);
            if (out < 0) return -1;
            if (out > 0) {
                peer.held.Consume(static_cast<std::size_t>(out));
                peer.progressAt = Clock::now();
            }
        }
        int written = 0;
        if (peer.held.Empty()) {
            written = platform::SendNow(*peer.socket, data, length, why);
            if (written < 0) return -1;
            if (written == length) return length;
            began = true;
        }
        taken = static_cast<int>(peer.held.Queue(data, static_cast<std::size_t>(length), static_cast<std::size_t>(record),
                                                 static_cast<std::size_t>(written), always));
        began = began && !peer.held.Empty();
        if (began) peer.progressAt = Clock::now();
    }
    // Outside the send lock (no two locks at once). The receive thread looks the
    // peer up by its pointer; one that left the watched set meanwhile is not found.
    if (began) RequestFlush(shared);
    return taken;
}

void TcpServer::RequestFlush(const PeerPtr& peer) {
    {
        std::lock_guard<std::mutex> lock(flushMutex);
        flushRequests.push_back(peer);
    }
    wake.Signal();
}

bool TcpServer::Retire(const PeerPtr& peer, LinkFailure failure) {
    bool listed = false;
    std::uint32_t devices = 0;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (*it == peer) {
                clients.erase(it);
                ++clientsVersion;
                listed = true;
                break;
            }
        }
        devices = static_cast<std::uint32_t>(clients.size());
    }
    if (!listed) return false;
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(peer->sendMutex);
        peer->given = true;
        queued = peer->held.Clear();
    }
    if (failure == LinkFailure::None) {
        Link().SetDevices(devices);  // the host dropped it
    } else {
        // Given up: what the kernel and the buffer still held is lost, and the reset
        // keeps any of it from reaching the device later.
        const std::int32_t unacknowledged = platform::UnacknowledgedBytes(*peer->socket);
        const std::uint64_t held = (unacknowledged > 0 ? static_cast<std::uint64_t>(unacknowledged) : 0u) + queued;
        peer->socket->Abort();
        const std::string who = std::string(peer->record.ip) + ":" + std::to_string(peer->record.port);
        const std::int32_t timeout = failure == LinkFailure::Dead ? Link().LinkTimeoutMs() : 0;
        Link().Lost(failure, FailureText(failure, who, timeout), held, devices, LinkState::Connected);
    }
    peer->socket->Shutdown();
    clientsChanged.notify_all();
    wake.Signal();
    return true;
}

std::int32_t TcpServer::ClientCount() {
    std::lock_guard<std::mutex> lock(clientsMutex);
    return static_cast<std::int32_t>(clients.size());
}

bool TcpServer::GetClient(std::uint32_t index, PeerRecord& out) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    if (index >= clients.size()) return false;
    out = clients[index]->record;
    return true;
}

bool TcpServer::RemoveClient(std::int32_t handle) {
    PeerPtr found;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (const PeerPtr& peer : clients) {
            if (peer->record.handle == handle) {
                found = peer;
                break;
            }
        }
    }
    return found && Retire(found, LinkFailure::None);
}

std::uint16_t TcpServer::BoundPort() const {
    const platform::SharedSocket listening = std::atomic_load(&listenSocket);
    return listening ? platform::LocalPort(*listening) : 0;
}

void TcpServer::AcceptLoop() {
    while (!stopFlag.load()) {
        const platform::SharedSocket listening = std::atomic_load(&listenSocket);
        platform::SharedSocket accepted;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (!listening || platform::Accept(*listening, &accepted, &address, &port) != 0) {
            platform::SleepMs(ACCEPT_RETRY_MS);
            continue;
        }
        (void)platform::SetLinkOptions(*accepted, Link().Timing());  // the peer works without them
        auto peer = std::make_shared<Peer>(std::move(accepted), address, port);
        bool added = false;
        std::uint32_t devices = 0;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            // Stop empties the list after setting stopFlag: a connection accepted
            // around that moment must not be left behind in the list. Past the
            // maximum a connection is closed rather than held unread.
            if (!stopFlag.load() && clients.size() < static_cast<std::size_t>(MAX_CLIENTS)) {
                clients.push_back(peer);
                ++clientsVersion;
                added = true;
            }
            devices = static_cast<std::uint32_t>(clients.size());
        }
        if (added) {
            Link().Made(devices);
            wake.Signal();
        } else {
            peer->socket->Shutdown();
        }
    }
}

void TcpServer::ReceiveLoop() {
    ReceiveState state;
    for (;;) {
        SyncWatched(state);
        WatchRequestedFlushes(state);
        if (stopFlag.load() && state.tokenOf.empty()) break;
        const int result = poller->Wait(state.ready.data(), state.ready.size(), NextWaitMs(state));
        if (result < 0) {
            platform::SleepMs(WAIT_FAILURE_PAUSE_MS);
            continue;
        }
        for (int i = 0; i < result; ++i) {
            const std::uint32_t token = state.ready[static_cast<std::size_t>(i)];
            if (token == WAKE_TOKEN) {
                wake.Drain();
            } else {
                ServeReady(state, token);
            }
        }
        GiveUpStalled(state);
    }
    for (std::uint32_t token = 0; token < state.entries.size(); ++token) {
        if (state.entries[token].peer) Release(state, token);
    }
}

// Brings the watched set up to date when the list changed: reports the peers that
// left, then opens and registers the new ones, in acceptance order.
void TcpServer::SyncWatched(ReceiveState& state) {
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        if (state.synced && clientsVersion == state.seenVersion) return;
        state.seenVersion = clientsVersion;
        state.current = clients;
        state.synced = true;
    }
    state.present.clear();
    for (const PeerPtr& peer : state.current) state.present.insert(peer.get());
    for (std::uint32_t token = 0; token < state.entries.size(); ++token) {
        if (state.entries[token].peer && state.present.count(state.entries[token].peer.get()) == 0) Release(state, token);
    }
    for (PeerPtr& peer : state.current) {
        if (state.tokenOf.count(peer.get()) == 0) Watch(state, std::move(peer));
    }
    state.current.clear();
}

void TcpServer::Watch(ReceiveState& state, PeerPtr peer) {
    std::uint32_t token = 0;
    if (state.freeTokens.empty()) {
        token = static_cast<std::uint32_t>(state.entries.size());
        state.entries.emplace_back();
    } else {
        token = state.freeTokens.back();
        state.freeTokens.pop_back();
    }
    const ConnectionSlot slot = NotifyOpened(peer->key.data());
    state.tokenOf.emplace(peer.get(), token);
    const bool watching = poller->Add(peer->socket->Native(), token);
    state.entries[token] = ReceiveState::Watched{std::move(peer), slot, false};
    // A connection the OS will not watch could never be read: it is closed, and
    // reported closed at the next pass like any other.
    if (!watching) Retire(state.entries[token].peer, LinkFailure::Other);
}

void TcpServer::Release(ReceiveState& state, std::uint32_t token) {
    ReceiveState::Watched& entry = state.entries[token];
    poller->Remove(entry.peer->socket->Native());
    NotifyClosed(entry.slot, entry.peer->key.data());
    if (entry.flushing) --state.flushing;
    state.tokenOf.erase(entry.peer.get());
    entry = ReceiveState::Watched{};
    state.freeTokens.push_back(token);
}

// Peers whose buffer began to hold bytes are watched for room as well.
void TcpServer::WatchRequestedFlushes(ReceiveState& state) {
    {
        std::lock_guard<std::mutex> lock(flushMutex);
        if (flushRequests.empty()) return;
        state.requests.swap(flushRequests);
    }
    for (const PeerPtr& peer : state.requests) {
        const auto found = state.tokenOf.find(peer.get());
        if (found == state.tokenOf.end()) continue;  // left meanwhile
        ReceiveState::Watched& entry = state.entries[found->second];
        if (entry.flushing) continue;
        if (!poller->WatchWritable(peer->socket->Native(), found->second, true)) {
            Retire(entry.peer, LinkFailure::Other);  // its buffer could never go out
            continue;
        }
        entry.flushing = true;
        ++state.flushing;
        if (state.flushing == 1) state.nextStallCheck = Clock::now() + std::chrono::milliseconds(STALL_CHECK_MS);
    }
    state.requests.clear();
}

std::int32_t TcpServer::NextWaitMs(const ReceiveState& state) const {
    if (state.flushing == 0) return WAIT_BOUND_MS;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.nextStallCheck - Clock::now()).count();
    return static_cast<std::int32_t>(left < 0 ? 0 : (left > WAIT_BOUND_MS ? WAIT_BOUND_MS : left));
}

// A ready peer may have room, input or both: the buffer goes out first, then at
// most one chunk is read (a peer with more is reported again by the next wait).
void TcpServer::ServeReady(ReceiveState& state, std::uint32_t token) {
    if (token >= state.entries.size() || !state.entries[token].peer) return;
    if (state.entries[token].flushing) Flush(state, token);
    ReadChunk(state, token);
}

void TcpServer::ReadChunk(ReceiveState& state, std::uint32_t token) {
    const ReceiveState::Watched& entry = state.entries[token];
    platform::SocketError why = platform::SocketError::Other;
    // After a stop request the bytes are only read, in large reads, so that the
    // peer can finish and close; nobody wants them any more.
    const bool draining = stopFlag.load();
    if (draining && state.dropped.empty()) state.dropped.resize(DRAIN_CHUNK);
    const int n = draining ? platform::ReceiveNow(*entry.peer->socket, state.dropped.data(), DRAIN_CHUNK, &why)
                           : platform::ReceiveNow(*entry.peer->socket, state.buffer, RECEIVE_CHUNK, &why);
    if (n < 0) {
        // Closed by the device, or failed; reported at the next sync. While Stop
        // lets peers drain, an end is expected and no loss.
        Retire(entry.peer, stopFlag.load() ? LinkFailure::None : FailureOf(why));
        return;
    }
    if (n > 0 && !draining) NotifyReceived(entry.slot, entry.peer->key.data(), state.buffer, n);
}

void TcpServer::Flush(ReceiveState& state, std::uint32_t token) {
    ReceiveState::Watched& entry = state.entries[token];
    Peer& peer = *entry.peer;
    platform::SocketError why = platform::SocketError::None;
    bool failed = false;
    bool emptied = false;
    {
        std::lock_guard<std::mutex> lock(peer.sendMutex);
        if (!peer.held.Empty()) {
            const int out = platform::SendNow(*peer.socket, peer.held.Front(), static_cast<int>(peer.held.FrontLength()), &why);
            if (out < 0) {
                failed = true;
            } else if (out > 0) {
                peer.held.Consume(static_cast<std::size_t>(out));
                peer.progressAt = Clock::now();
            }
        }
        emptied = peer.held.Empty();
        if (emptied && peer.closing) peer.socket->ShutdownSend();  // the end of stream follows the last byte
    }
    if (failed) {
        // While Stop lets peers drain, a failed write ends the peer in order.
        Retire(entry.peer, stopFlag.load() ? LinkFailure::None : FailureOf(why));
        return;
    }
    if (emptied) {
        (void)poller->WatchWritable(peer.socket->Native(), token, false);
        entry.flushing = false;
        --state.flushing;
    }
}

// A buffer that took no byte out for the write bound: the device stopped reading.
void TcpServer::GiveUpStalled(ReceiveState& state) {
    if (state.flushing == 0) return;
    const auto now = Clock::now();
    if (now < state.nextStallCheck) return;
    state.nextStallCheck = now + std::chrono::milliseconds(STALL_CHECK_MS);
    for (ReceiveState::Watched& entry : state.entries) {
        if (!entry.flushing) continue;
        bool stalled = false;
        {
            std::lock_guard<std::mutex> lock(entry.peer->sendMutex);
            stalled = !entry.peer->held.Empty() &&
                      now - entry.peer->progressAt >= std::chrono::milliseconds(platform::SEND_TIMEOUT_MS);
        }
        if (stalled) Retire(entry.peer, stopFlag.load() ? LinkFailure::None : LinkFailure::Stalled);
    }
}

}  // namespace canwire::internal
