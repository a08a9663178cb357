// TcpClient: connect, receive thread, reconnection, whole writes, graceful close.
// Threading: see net/tcp_client.h.
//
// Design notes:
// - `clientSocket` is the one record Stop closes. The receive thread works on a
//   copy, Send on the `writer` handle; copies keep the OS handle number alive, so no
//   thread ever touches a number that was closed and handed to another socket. A
//   reconnection installs its new socket under socketMutex before connecting it,
//   after checking stopFlag there: either Stop's close finds and shuts down the new
//   socket (ending the connect), or the receive thread sees the stop request and
//   drops the socket before it is used.
// - Every connection is reported: NotifyOpened before its first read, NotifyClosed
//   after its last, so the owner never joins one connection's leftover bytes to the
//   next connection's.
// - A Send that could not write everything shuts the socket down: the receive
//   thread's read then fails, and it reconnects. Until the new connection is
//   installed Send fails at once.
#include "net/tcp_client.h"

#include <chrono>

namespace canwire {

namespace {

constexpr int RECEIVE_CHUNK = 1024;

}  // namespace

TcpClient::TcpClient(const char* remoteIp_, std::uint16_t remotePort_)
    : remoteIp(remoteIp_ ? remoteIp_ : ""), remotePort(remotePort_), peerKey(MakePeerKey(remoteIp.c_str(), remotePort)) {}

TcpClient::~TcpClient() { Stop(); }

bool TcpClient::Start() {
    if (remoteIp.empty()) return false;
    Stop();

    TcpSocket fresh;
    if (fresh.Create() != 0) return false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        clientSocket = fresh;
    }
    // A failed connect leaves the socket open in clientSocket until the next Stop,
    // Start or destruction closes it.
    if (fresh.Connect(remoteIp.c_str(), remotePort) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        clientSocket = fresh;  // now with the connected address and port
        connected = true;
        receiveEnded = false;
    }
    SetWriter(fresh.Shared());
    stopFlag.store(false);
    receiveThread = std::thread(&TcpClient::ReceiveLoop, this);
    return true;
}

bool TcpClient::Stop() {
    stopFlag.store(true);
    TcpSocket current;
    bool draining = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        current = clientSocket;
        draining = connected;
    }
    stateChanged.notify_all();  // ends a pause between attempts
    if (draining && receiveThread.joinable()) {
        // What was written goes out before the end of stream; the receive thread
        // keeps reading (and dropping) until the device closes or the bound passes.
        current.ShutdownSend();
        std::unique_lock<std::mutex> lock(socketMutex);
        stateChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return receiveEnded; });
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (clientSocket.IsValid()) clientSocket.Close();
    }
    if (receiveThread.joinable()) receiveThread.join();
    SetWriter(nullptr);
    return true;
}

bool TcpClient::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpClient::SendTaken(const char* data, int length) {
    std::lock_guard<std::mutex> guard(sendMutex);
    if (!writer) return 0;
    const int written = platform::Send(*writer, data, length);
    if (written == length) return length;
    // Failed, timed out or torn: nothing more may follow on this stream. (While Stop
    // lets the connection drain, its sending side is closed already.)
    if (!writer->IsSendShutDown()) writer->Shutdown();
    writer.reset();
    return written > 0 ? written : 0;
}

void TcpClient::SetWriter(platform::SharedSocket socket) {
    std::lock_guard<std::mutex> guard(sendMutex);
    writer = std::move(socket);
}

void TcpClient::WaitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> lock(socketMutex);
    stateChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopFlag.load(); });
}

bool TcpClient::Reconnect(TcpSocket& connection) {
    TcpSocket fresh;
    const bool created = fresh.Create() == 0;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (stopFlag.load()) return false;  // `fresh` is dropped, and closed, right here
        clientSocket.Close();
        if (created) clientSocket = fresh;
    }
    if (!created || fresh.Connect(remoteIp.c_str(), remotePort) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (clientSocket.Handle() != fresh.Handle()) return false;  // Stop closed it meanwhile
        clientSocket = fresh;
        connected = true;
    }
    SetWriter(fresh.Shared());
    connection = fresh;
    return true;
}

void TcpClient::Serve(const TcpSocket& connection) {
    const platform::SharedSocket socket = connection.Shared();
    if (!socket) return;
    const ConnectionSlot slot = NotifyOpened(peerKey.data());
    char buffer[RECEIVE_CHUNK];
    for (;;) {
        const int n = platform::Receive(*socket, buffer, RECEIVE_CHUNK);
        if (n <= 0) break;
        // After a stop request the bytes are only read, so that the device can
        // finish and close; nobody wants them any more.
        if (!stopFlag.load()) NotifyReceived(slot, peerKey.data(), buffer, n);
    }
    NotifyClosed(slot, peerKey.data());
}

void TcpClient::ReceiveLoop() {
    using Clock = std::chrono::steady_clock;
    TcpSocket connection;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connection = clientSocket;
    }
    for (;;) {
        const auto made = Clock::now();
        // Served even when a stop came first: the connection drains like any other.
        Serve(connection);
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            connected = false;
        }
        // The connection ended (or Stop shut it down). Shut it down fully, which also
        // ends a write still waiting on it, and keep Send off it.
        if (const platform::SharedSocket ended = connection.Shared()) ended->Shutdown();
        SetWriter(nullptr);
        if (stopFlag.load()) break;
        // Reconnect at once after a connection that lasted; after one that ended
        // within the pause, and after every failed attempt, pause first.
        if (Clock::now() - made < std::chrono::milliseconds(RETRY_PAUSE_MS)) WaitUnlessStopped(RETRY_PAUSE_MS);
        bool reconnected = false;
        while (!stopFlag.load()) {
            if (Reconnect(connection)) {
                reconnected = true;
                break;
            }
            WaitUnlessStopped(RETRY_PAUSE_MS);
        }
        if (!reconnected) break;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        receiveEnded = true;
    }
    stateChanged.notify_all();
}

}  // namespace canwire
