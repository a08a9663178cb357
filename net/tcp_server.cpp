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
#include "net/tcp_server.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "net/peer_key.h"
#include "platform/sleep.h"

namespace canwire {

namespace {

constexpr int RECEIVE_CHUNK = 1024;
constexpr int STOP_PAUSE_MS = 10;
constexpr int ACCEPT_RETRY_MS = 10;
// A safety net only: every event that matters signals the wake-up handle.
constexpr int WAIT_BOUND_MS = 1000;
constexpr int WAIT_FAILURE_PAUSE_MS = 10;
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
    if (!wake.IsValid()) return false;
    // Made here, so that a server that cannot wait for its peers fails to start.
    poller = std::make_unique<platform::Poller>();
    if (!poller->IsValid() || !poller->Add(wake.Handle(), WAKE_TOKEN)) {
        poller.reset();
        return false;
    }
    if (listenSocket.Create() != 0) return false;
    // A failed bind or listen leaves the socket open until the next Stop, Start or
    // destruction closes it.
    if (listenSocket.Bind(localPort, nullptr) != 0) return false;
    if (listenSocket.Listen(backlog) != 0) return false;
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
    return true;
}

bool TcpServer::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpServer::SendTaken(const char* data, int length) {
    std::vector<PeerPtr> targets;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        targets = clients;
    }
    // Two passes, so that a device that stopped reading holds up only itself: first
    // every peer takes what it has room for at once; then the peers left mid-write
    // are finished, each within the write bound, their writer locks held from the
    // first byte to the last so that no other Send's bytes come in between. Two Sends
    // lock peers in list order (snapshots keep it), so they cannot deadlock.
    struct Pending {
        PeerPtr peer;
        std::unique_lock<std::mutex> writer;
        int written;
    };
    std::vector<Pending> pending;
    std::vector<PeerPtr> failed;
    int most = 0;  // the most bytes one peer took
    for (const PeerPtr& peer : targets) {
        std::unique_lock<std::mutex> writer(peer->writeMutex);
        const int written = platform::SendNow(*peer->socket, data, length);
        if (written == length) {
            most = length;
        } else if (written < 0) {
            failed.push_back(peer);
        } else {
            pending.push_back(Pending{peer, std::move(writer), written});
        }
    }
    for (Pending& entry : pending) {
        const int rest = length - entry.written;
        const int more = platform::Send(*entry.peer->socket, data + entry.written, rest);
        entry.writer.unlock();
        const int took = entry.written + (more > 0 ? more : 0);
        if (took > most) most = took;
        if (more != rest) failed.push_back(entry.peer);
    }
    for (const PeerPtr& peer : failed) {
        if (!peer->socket->IsSendShutDown()) Retire(peer);  // not while Stop lets peers drain
    }
    return most;
}

bool TcpServer::Retire(const PeerPtr& peer) {
    bool listed = false;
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
    }
    if (!listed) return false;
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
    return found && Retire(found);
}

std::uint16_t TcpServer::BoundPort() const { return listenSocket.LocalPort(); }

void TcpServer::AcceptLoop() {
    while (!stopFlag.load()) {
        TcpSocket accepted;
        if (listenSocket.Accept(accepted) != 0) {
            platform::SleepMs(ACCEPT_RETRY_MS);
            continue;
        }
        auto peer = std::make_shared<Peer>(accepted);
        bool added = false;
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
        }
        if (added) {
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
                if (!watching) Retire(entries[token].peer);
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
            const int n = platform::ReceiveNow(*entry.peer->socket, buffer, RECEIVE_CHUNK);
            if (n < 0) {
                Retire(entry.peer);  // closed by the device, or failed; reported at the next sync
                continue;
            }
            // After a stop request the bytes are only read, so that the peer can
            // finish and close; nobody wants them any more.
            if (n > 0 && !stopFlag.load()) NotifyReceived(entry.slot, entry.peer->key.data(), buffer, n);
        }
    }
    for (std::uint32_t token = 0; token < entries.size(); ++token) {
        if (entries[token].peer) release(token);
    }
}

}  // namespace canwire
