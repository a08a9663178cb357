// TcpServer: the service that listens on a local port on all interfaces, accepts
// any number of device connections, reads every connection with its own key
// "<peer address>:<peer port>", and writes the same bytes to all of them.
// Threading: Start/Stop/destruction on the device's controlling thread; Send,
// ClientCount, GetClient and RemoveClient from any thread (all under clientsMutex);
// acceptThread runs AcceptLoop, receiveThread runs ReceiveLoop and the callback
// with clientsMutex held. Stop must not be called from the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "net/service.h"
#include "net/tcp_socket.h"

namespace canwire {

class TcpServer : public IService {
public:
    TcpServer(std::uint16_t localPort, std::int32_t backlog);
    ~TcpServer() override;  // performs Stop

    // Stops first, then create, bind (all interfaces), listen, start both threads.
    // False when the port cannot be bound or listened on; then no thread runs.
    bool Start() override;
    // Closes every client and the listening socket, joins both threads; at least 10 ms.
    bool Stop() override;
    // Writes to every client in list order; true when at least one took all bytes.
    bool Send(const char* data, int length) override;

    std::int32_t ClientCount();
    // Copy of the entry at `index` (acceptance order); false when index >= count.
    bool GetClient(std::uint32_t index, TcpSocket& out);
    // Closes and removes the first entry with that handle; false when there is none.
    bool RemoveClient(std::int32_t handle);
    // Port the listening socket is bound to (0 when not listening).
    std::uint16_t BoundPort() const;

private:
    void AcceptLoop();
    void ReceiveLoop();
    void ReadReady(const TcpSocket& ready);

    const std::uint16_t localPort;
    const std::int32_t backlog;
    // Used by acceptThread and closed by Stop; the record's socket reference is atomic.
    TcpSocket listenSocket;
    std::thread acceptThread;
    std::thread receiveThread;
    std::atomic<bool> stopFlag{false};
    // Guards `clients`. Recursive: the receive callback may call Send, ClientCount,
    // GetClient or RemoveClient on the receive thread. Lock order: clientsMutex, then
    // any lock the callback takes (a device's stream-list, stream and queue locks);
    // never the reverse.
    std::recursive_mutex clientsMutex;
    std::vector<TcpSocket> clients;
};

}  // namespace canwire
