// TcpServer: listening socket, accept thread, polling receive thread, fan-out Send.
// Threading: see net/tcp_server.h.
//
// Design note: the receive thread waits on copies of the client records and reads
// a readable connection through its entry in `clients`, under clientsMutex. The
// copies keep every watched handle number alive, so a number cannot be closed and
// reused between the wait and the read; and the read does not wait (ReceiveNow), so
// a readiness report that went stale (the entry was removed and the bytes are gone)
// can never block the thread in recv while it holds clientsMutex.
#include "net/tcp_server.h"

#include "net/peer_key.h"
#include "platform/sleep.h"

namespace canwire {

namespace {

constexpr int RECEIVE_CHUNK = 1024;
constexpr int STOP_PAUSE_MS = 10;
constexpr int ACCEPT_RETRY_MS = 10;
constexpr int IDLE_POLL_MS = 1;
constexpr int WAIT_FAILURE_PAUSE_MS = 1000;

}  // namespace

TcpServer::TcpServer(std::uint16_t localPort_, std::int32_t backlog_) : localPort(localPort_), backlog(backlog_) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start() {
    Stop();
    if (listenSocket.Create() != 0) return false;
    // A failed bind or listen leaves the socket open until the next Stop, Start or
    // destruction closes it.
    if (listenSocket.Bind(localPort, nullptr) != 0) return false;
    if (listenSocket.Listen(backlog) != 0) return false;
    stopFlag.store(false);
    acceptThread = std::thread(&TcpServer::AcceptLoop, this);
    receiveThread = std::thread(&TcpServer::ReceiveLoop, this);
    return true;
}

bool TcpServer::Stop() {
    stopFlag.store(true);
    platform::SleepMs(STOP_PAUSE_MS);
    {
        std::lock_guard<std::recursive_mutex> lock(clientsMutex);
        for (TcpSocket& client : clients) client.Close();
        clients.clear();
    }
    if (listenSocket.IsValid()) listenSocket.Close();  // ends a pending Accept
    if (acceptThread.joinable()) acceptThread.join();
    if (receiveThread.joinable()) receiveThread.join();
    return true;
}

bool TcpServer::Send(const char* data, int length) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    bool anyTookAll = false;
    // Every peer gets the bytes; a failing peer stays in the list, nothing is retried.
    for (TcpSocket& client : clients) {
        if (client.Send(data, length) == length) anyTookAll = true;
    }
    return anyTookAll;
}

std::int32_t TcpServer::ClientCount() {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    return static_cast<std::int32_t>(clients.size());
}

bool TcpServer::GetClient(std::uint32_t index, TcpSocket& out) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    if (index >= clients.size()) return false;
    out = clients[index];
    return true;
}

bool TcpServer::RemoveClient(std::int32_t handle) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->Handle() == handle) {
            it->Close();
            clients.erase(it);
            return true;
        }
    }
    return false;
}

std::uint16_t TcpServer::BoundPort() const { return listenSocket.LocalPort(); }

void TcpServer::AcceptLoop() {
    while (!stopFlag.load()) {
        TcpSocket peer;
        if (listenSocket.Accept(peer) != 0) {
            platform::SleepMs(ACCEPT_RETRY_MS);
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(clientsMutex);
        // Stop empties the list after setting stopFlag: a connection accepted
        // around that moment must not be left behind in the list.
        if (stopFlag.load()) {
            peer.Close();
        } else {
            clients.push_back(peer);
        }
    }
}

void TcpServer::ReceiveLoop() {
    while (!stopFlag.load()) {
        std::vector<TcpSocket> watched;
        {
            std::lock_guard<std::recursive_mutex> lock(clientsMutex);
            watched = clients;
        }
        std::vector<TcpSocket> ready;
        const int result = TcpSocket::Select(&watched, &ready, 0);
        if (result == 0) {
            platform::SleepMs(IDLE_POLL_MS);
            continue;
        }
        if (result < 0) {
            platform::SleepMs(WAIT_FAILURE_PAUSE_MS);
            continue;
        }
        for (const TcpSocket& record : ready) ReadReady(record);
    }
}

void TcpServer::ReadReady(const TcpSocket& record) {
    std::lock_guard<std::recursive_mutex> lock(clientsMutex);
    const std::int32_t handle = record.Handle();
    std::size_t index = 0;
    while (index < clients.size() && clients[index].Handle() != handle) ++index;
    if (index == clients.size()) return;  // left the list since the wait

    char buffer[RECEIVE_CHUNK] = {};
    const int n = clients[index].ReceiveNow(buffer, RECEIVE_CHUNK);
    if (n < 0) {  // orderly close by the peer, or an error
        clients[index].Close();
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    if (n == 0 || !receiveCallback) return;  // nothing there any more, or nobody to tell
    // The callback may change `clients` (RemoveClient); the key is built first.
    const PeerKeyBuffer key = MakePeerKey(clients[index].ip, clients[index].port);
    receiveCallback(key.data(), buffer, n);
}

}  // namespace canwire
