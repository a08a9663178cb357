// TcpClient: connect, receive thread, reconnection. Threading: see net/tcp_client.h.
//
// Design note: `clientSocket` is the one record Stop closes. Every other use works
// on a copy taken under socketMutex (the receive thread's recv and connect, Send's
// write), and a copy keeps the OS handle number alive, so no thread ever touches a
// number that was closed and handed to another socket. A reconnection installs its
// new socket under socketMutex before connecting it, after checking stopFlag there:
// either Stop's close finds and shuts down the new socket (ending the connect), or
// the receive thread sees the stop request and drops the socket before it is used.
#include "net/tcp_client.h"

#include <chrono>


namespace canwire {

namespace {

constexpr int RECEIVE_CHUNK = 1024;
constexpr int RETRY_PAUSE_MS = 1000;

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
    }
    stopFlag.store(false);
    receiveThread = std::thread(&TcpClient::ReceiveLoop, this);
    return true;
}

bool TcpClient::Stop() {
    stopFlag.store(true);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (clientSocket.IsValid()) clientSocket.Close();
    }
    stopWake.notify_all();
    if (receiveThread.joinable()) receiveThread.join();
    return true;
}

bool TcpClient::Send(const char* data, int length) {
    TcpSocket connection = CurrentSocket();
    if (!connection.IsValid()) return false;
    return connection.Send(data, length) == length;
}

TcpSocket TcpClient::CurrentSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return clientSocket;
}

void TcpClient::WaitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> lock(socketMutex);
    stopWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopFlag.load(); });
}

bool TcpClient::Reconnect() {
    TcpSocket fresh;
    const bool created = fresh.Create() == 0;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (stopFlag.load()) return false;  // `fresh` is dropped, and closed, right here
        clientSocket.Close();
        if (created) clientSocket = fresh;
    }
    if (!created || fresh.Connect(remoteIp.c_str(), remotePort) != 0) return false;
    std::lock_guard<std::mutex> lock(socketMutex);
    if (clientSocket.Handle() == fresh.Handle()) clientSocket = fresh;
    return true;
}

void TcpClient::ReceiveLoop() {
    char buffer[RECEIVE_CHUNK];
    while (!stopFlag.load()) {
        TcpSocket connection = CurrentSocket();
        for (char& byte : buffer) byte = 0;
        const int n = connection.Receive(buffer, RECEIVE_CHUNK);
        if (n > 0) {
            if (receiveCallback) receiveCallback(peerKey.data(), buffer, n);
            continue;
        }
        // The connection ended (or Stop shut it down): reconnect at once, then once
        // a second while attempts fail.
        for (;;) {
            if (stopFlag.load()) return;
            if (Reconnect()) break;
            WaitUnlessStopped(RETRY_PAUSE_MS);
        }
    }
}

}  // namespace canwire
