// TcpServer: listening socket, accept thread, receive thread blocked in one
// poller that every peer is registered with once, fan-out Send on a snapshot.
// Threading: see net/tcp_server.h.
//
// Design notes:
// - A Peer carries, from the accept on, its socket, its key (built once) and its
//   writer lock. `clients` is the list the host sees (count, index, drop); the
//   receive thread keeps its own watched set (the owner's slot per peer, under the
//   peer's poller token) and brings it up to date whenever clientsVersion moves: a peer that left `clients`
//   (closed by the device, dropped by the host, failed in Send, or closed by Stop)
//   is reported closed exactly once and then let go, which releases its handle.
// - A peer is registered with the poller when it is opened and removed from it
//   before it is let go, so no registered handle number can be closed and reused;
//   a wake-up reads only the peers reported ready, whatever the number watched. Reads do not wait
//   (ReceiveNow): a stale readiness report never blocks the thread.
// - The receive thread waits without a time slice of its own; whatever changes
//   what it must watch (an accept, a removal, a stop) signals `wake`.
// - Send copies the list under clientsMutex and writes outside it, so a peer that
//   stops reading delays only that Send, once, for at most the write bound; the
//   accept path, the receive path and the host's list calls never wait for it.
//   Send never blocks on a peer's writer lock: it only tries it, and looks again
//   while it finishes the peers left mid-write.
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

constexpr int STOP_PAUSE_MS = 10;
constexpr int ACCEPT_RETRY_MS = 10;
// A safety net only: every event that matters signals the wake-up handle.
constexpr int WAIT_BOUND_MS = 1000;
constexpr int WAIT_FAILURE_PAUSE_MS = 10;
// Send's second pass: how often it looks again at a peer whose writer lock another
// Send holds, and at peers past the handles one wait for room watches.
constexpr std::int64_t SEND_LOCK_SLICE_MS = 2;
constexpr std::int64_t SEND_WAIT_SLICE_MS = 50;
constexpr std::size_t SEND_WAIT_HANDLES = 64;
// Readiness reports taken per wait; more ready peers are reported by the next.
constexpr std::size_t READY_CAPACITY = 256;
// The wake-up handle's token; peers' tokens count up from 0.
constexpr std::uint32_t WAKE_TOKEN = 0xFFFFFFFFu;

}  // namespace

struct TcpServer::Peer {
    explicit Peer(const TcpSocket& accepted)
        : record(accepted), socket(accepted.Shared()), key(MakePeerKey(accepted.ip, accepted.port)) {}

    TcpSocket record;               // as accepted; GetClient hands out copies
    platform::SharedSocket socket;  // the same handle, for reads and writes
    const PeerKeyBuffer key;
    std::mutex writeMutex;          // one writer at a time; held for one bounded write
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
    // A failed bind or listen leaves the socket open until the next Stop, Start or
    // destruction closes it.
    if (!wake.IsValid() || listenSocket.Create() != 0 || listenSocket.Bind(localPort, nullptr) != 0 ||
        listenSocket.Listen(backlog) != 0) {
        Link().Failed(LinkFailure::ListenFailed, FailureText(LinkFailure::ListenFailed, where, 0), LinkState::Stopped);
        return false;
    }
    Link().SetDevices(0);
    Link().SetState(LinkState::Connected);
    wake.Drain();
    stopFlag.store(false);
    acceptThread = std::thread(&TcpServer::AcceptLoop, this);
    receiveThread = std::thread(&TcpServer::ReceiveLoop, this);
    return true;
}

bool TcpServer::Stop() {
    stopFlag.store(true);
    platform::SleepMs(STOP_PAUSE_MS);
    if (listenSocket.IsValid()) listenSocket.Close();  // ends a pending Accept
    if (acceptThread.joinable()) acceptThread.join();  // no peer is added after this
    wake.Signal();
    if (receiveThread.joinable()) {
        // What was written goes out before the end of stream; the receive thread
        // reads (and drops) what the peers still send and removes each that closes.
        std::vector<PeerPtr> peers;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            peers = clients;
        }
        for (const PeerPtr& peer : peers) peer->socket->ShutdownSend();
        std::unique_lock<std::mutex> lock(clientsMutex);
        clientsChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return clients.empty(); });
    }
    std::vector<PeerPtr> remaining;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        remaining.swap(clients);
        ++clientsVersion;
    }
    for (PeerPtr& peer : remaining) peer->record.Close();
    wake.Signal();
    if (receiveThread.joinable()) receiveThread.join();
    poller.reset();
    Link().SetDevices(0);
    Link().SetState(LinkState::Stopped);
    return true;
}

bool TcpServer::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpServer::SendTaken(const char* data, int length) {
    using Clock = std::chrono::steady_clock;
    std::vector<PeerPtr> targets;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        targets = clients;
    }
    // Two passes, so that a device that stopped reading holds up only itself and a
    // device with room never waits behind a dead one. First pass: every peer whose
    // writer lock is free takes what it has room for at once; a peer whose lock
    // another Send (or the heartbeat) holds is left for the second pass untouched.
    // Second pass: the peers left mid-write and the busy ones are finished
    // together, under one deadline for the whole call, however many are dead. A
    // writer lock is held from a peer's first byte to its last, so that no other
    // Send's bytes come in between; no Send waits for a lock it cannot take, so two
    // Sends cannot deadlock.
    struct Pending {
        PeerPtr peer;
        std::unique_lock<std::mutex> writer;  // not owned yet: the peer was busy
        int written;
        bool finished;
    };
    std::vector<Pending> pending;
    std::vector<std::pair<PeerPtr, LinkFailure>> failed;
    int most = 0;  // the most bytes one peer took
    platform::SocketError why = platform::SocketError::None;
    for (const PeerPtr& peer : targets) {
        std::unique_lock<std::mutex> writer(peer->writeMutex, std::try_to_lock);
        if (!writer.owns_lock()) {
            pending.push_back(Pending{peer, std::unique_lock<std::mutex>(peer->writeMutex, std::defer_lock), 0, false});
            continue;
        }
        const int written = platform::SendNow(*peer->socket, data, length, &why);
        if (written == length) {
            most = length;
        } else if (written < 0) {
            failed.emplace_back(peer, FailureOf(why));
        } else {
            pending.push_back(Pending{peer, std::move(writer), written, false});
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(platform::SEND_TIMEOUT_MS);
    std::vector<platform::NativeSocket> waiting;
    bool writable[SEND_WAIT_HANDLES];
    std::size_t left = pending.size();
    while (left > 0) {
        waiting.clear();
        bool lockWanted = false;
        for (Pending& entry : pending) {
            if (entry.finished) continue;
            if (!entry.writer.owns_lock() && !entry.writer.try_lock()) {
                lockWanted = true;
                continue;
            }
            const int more = platform::SendNow(*entry.peer->socket, data + entry.written, length - entry.written, &why);
            if (more >= 0) entry.written += more;
            if (entry.written == length || more < 0) {
                entry.finished = true;
                --left;
                entry.writer.unlock();
                if (entry.written > most) most = entry.written;
                if (more < 0) failed.emplace_back(entry.peer, FailureOf(why));
                continue;
            }
            if (waiting.size() < SEND_WAIT_HANDLES) waiting.push_back(entry.peer->socket->Native());
        }
        if (left == 0) break;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) break;
        // Wait for room on any of them; a peer whose lock is wanted is looked at
        // again after a short slice.
        const std::int64_t slice = lockWanted || waiting.size() == SEND_WAIT_HANDLES ? SEND_LOCK_SLICE_MS : SEND_WAIT_SLICE_MS;
        const auto wait = static_cast<std::int32_t>(remaining < slice ? remaining : slice);
        if (waiting.empty()) {
            platform::SleepMs(wait);
        } else {
            (void)platform::WaitWritable(waiting.data(), waiting.size(), writable, wait);
        }
    }
    for (Pending& entry : pending) {
        if (entry.finished) continue;
        // Out of time. A peer left mid-write made no room within the bound: its
        // stream is torn and it is given up. A peer whose lock never came free is
        // some other Send's to finish or give up; it misses these bytes whole.
        if (entry.writer.owns_lock()) {
            entry.writer.unlock();
            if (entry.written > most) most = entry.written;
            failed.emplace_back(entry.peer, LinkFailure::Stalled);
        }
    }
    for (const auto& entry : failed) {
        if (!entry.first->socket->IsSendShutDown()) Retire(entry.first, entry.second);  // not while Stop lets peers drain
    }
    return most;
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
    if (failure == LinkFailure::None) {
        Link().SetDevices(devices);  // the host dropped it
    } else {
        // Given up: what the kernel still held is lost, and the reset keeps any of it
        // from reaching the device later.
        const std::int32_t held = platform::UnacknowledgedBytes(*peer->socket);
        peer->socket->Abort();
        const std::string who = std::string(peer->record.ip) + ":" + std::to_string(peer->record.port);
        const std::int32_t timeout = failure == LinkFailure::Dead ? Link().LinkTimeoutMs() : 0;
        Link().Lost(failure, FailureText(failure, who, timeout), held > 0 ? static_cast<std::uint64_t>(held) : 0u,
                    devices, LinkState::Connected);
    }
    peer->record.Close();
    clientsChanged.notify_all();
    wake.Signal();
    return true;
}

std::int32_t TcpServer::ClientCount() {
    std::lock_guard<std::mutex> lock(clientsMutex);
    return static_cast<std::int32_t>(clients.size());
}

bool TcpServer::GetClient(std::uint32_t index, TcpSocket& out) {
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
            if (peer->record.Handle() == handle) {
                found = peer;
                break;
            }
        }
    }
    return found && Retire(found, LinkFailure::None);
}

std::uint16_t TcpServer::BoundPort() const { return listenSocket.LocalPort(); }

void TcpServer::AcceptLoop() {
    while (!stopFlag.load()) {
        TcpSocket accepted;
        if (listenSocket.Accept(accepted) != 0) {
            platform::SleepMs(ACCEPT_RETRY_MS);
            continue;
        }
        if (const platform::SharedSocket socket = accepted.Shared()) {
            (void)platform::SetLinkOptions(*socket, Link().Timing());  // the peer works without them
        }
        auto peer = std::make_shared<Peer>(accepted);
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
            peer->record.Close();
        }
    }
}

void TcpServer::ReceiveLoop() {
    // One entry per watched peer, indexed by its poller token; a free entry has no
    // peer and its token waits in freeTokens for the next peer.
    struct Watched {
        PeerPtr peer;
        ConnectionSlot slot = NO_SLOT;
    };
    std::vector<Watched> entries;
    std::vector<std::uint32_t> freeTokens;
    std::unordered_map<const Peer*, std::uint32_t> tokenOf;
    std::unordered_set<const Peer*> present;
    std::vector<PeerPtr> current;
    std::vector<std::uint32_t> ready(READY_CAPACITY);
    std::uint64_t seenVersion = 0;
    bool synced = false;
    char buffer[RECEIVE_CHUNK];
    std::vector<char> dropped;  // the large reads of a Stop's drain

    auto release = [&](std::uint32_t token) {
        Watched& entry = entries[token];
        poller->Remove(entry.peer->socket->Native());
        NotifyClosed(entry.slot, entry.peer->key.data());
        tokenOf.erase(entry.peer.get());
        entry = Watched{};
        freeTokens.push_back(token);
    };

    for (;;) {
        // Bring the watched set up to date when the list changed: report the peers
        // that left, then open and register the new ones, in acceptance order.
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            if (!synced || clientsVersion != seenVersion) {
                seenVersion = clientsVersion;
                current = clients;
                changed = true;
                synced = true;
            }
        }
        if (changed) {
            present.clear();
            for (const PeerPtr& peer : current) present.insert(peer.get());
            for (std::uint32_t token = 0; token < entries.size(); ++token) {
                if (entries[token].peer && present.count(entries[token].peer.get()) == 0) release(token);
            }
            for (PeerPtr& peer : current) {
                if (tokenOf.count(peer.get()) != 0) continue;
                std::uint32_t token = 0;
                if (freeTokens.empty()) {
                    token = static_cast<std::uint32_t>(entries.size());
                    entries.emplace_back();
                } else {
                    token = freeTokens.back();
                    freeTokens.pop_back();
                }
                const ConnectionSlot slot = NotifyOpened(peer->key.data());
                tokenOf.emplace(peer.get(), token);
                const bool watching = poller->Add(peer->socket->Native(), token);
                entries[token] = Watched{std::move(peer), slot};
                // A connection the OS will not watch could never be read: it is
                // closed, and reported closed at the next pass like any other.
                if (!watching) Retire(entries[token].peer, LinkFailure::Other);
            }
            current.clear();
        }
        if (stopFlag.load() && tokenOf.empty()) break;

        const int result = poller->Wait(ready.data(), ready.size(), WAIT_BOUND_MS);
        if (result < 0) {
            platform::SleepMs(WAIT_FAILURE_PAUSE_MS);
            continue;
        }
        // At most one chunk per readable peer per pass; a peer with more is
        // reported again by the next wait.
        for (int i = 0; i < result; ++i) {
            const std::uint32_t token = ready[static_cast<std::size_t>(i)];
            if (token == WAKE_TOKEN) {
                wake.Drain();
                continue;
            }
            if (token >= entries.size() || !entries[token].peer) continue;
            const Watched& entry = entries[token];
            platform::SocketError why = platform::SocketError::Other;
            // After a stop request the bytes are only read, in large reads, so that
            // the peer can finish and close; nobody wants them any more.
            const bool draining = stopFlag.load();
            if (draining && dropped.empty()) dropped.resize(DRAIN_CHUNK);
            const int n = draining ? platform::ReceiveNow(*entry.peer->socket, dropped.data(), DRAIN_CHUNK, &why)
                                   : platform::ReceiveNow(*entry.peer->socket, buffer, RECEIVE_CHUNK, &why);
            if (n < 0) {
                // Closed by the device, or failed; reported at the next sync. While
                // Stop lets peers drain, an end is expected and no loss.
                Retire(entry.peer, stopFlag.load() ? LinkFailure::None : FailureOf(why));
                continue;
            }
            if (n > 0 && !stopFlag.load()) NotifyReceived(entry.slot, entry.peer->key.data(), buffer, n);
        }
    }
    for (std::uint32_t token = 0; token < entries.size(); ++token) {
        if (entries[token].peer) release(token);
    }
}

}  // namespace canwire::internal
