// TcpClient: the service that connects to the device's address and port, holds one
// keep-alive connection, hands every received chunk to the callback under the key
// "<configured address text>:<port>", and reconnects by itself after a loss: at
// once after a loss, then every 1000 ms while attempts fail, until stopped.
// Threading: Start/Stop/destruction on the device's controlling thread; Send from
// any thread; the receive thread runs ReceiveLoop and the callback (no lock held).
// `socketMutex` guards the `clientSocket` record (replacement and copying) and is
// never held during a blocking call; it is a leaf lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "net/peer_key.h"
#include "net/service.h"
#include "net/tcp_socket.h"

namespace canwire {

class TcpClient : public IService {
public:
    TcpClient(const char* remoteIp, std::uint16_t remotePort);
    ~TcpClient() override;  // performs Stop

    // False for an empty address, a socket that cannot be created or a failed
    // connect (then no thread runs). Blocks for the connect.
    bool Start() override;
    // Stop request, shut the connection down, join the receive thread. Always true.
    bool Stop() override;
    // True only when the connection took all `length` bytes in one write.
    bool Send(const char* data, int length) override;

private:
    void ReceiveLoop();
    // Replaces the connection with a new one and connects it; false when stopped
    // meanwhile or the attempt failed.
    bool Reconnect();
    TcpSocket CurrentSocket();
    // Sleeps up to `ms`, returning early once stopFlag is set.
    void WaitUnlessStopped(int ms);

    const std::string remoteIp;
    const std::uint16_t remotePort;
    // Built once from the configured text verbatim, so it survives reconnections.
    const PeerKeyBuffer peerKey;
    // Guards clientSocket and pairs with stopWake. Leaf lock: nothing is taken under it.
    std::mutex socketMutex;
    std::condition_variable stopWake;
    TcpSocket clientSocket;
    std::thread receiveThread;
    std::atomic<bool> stopFlag{false};
};

}  // namespace canwire
