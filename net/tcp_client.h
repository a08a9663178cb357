// TcpClient: the service that connects to the device's address and port, holds one
// keep-alive connection, hands every received chunk to the receiver under the key
// "<configured address text>:<port>", reports each connection's end, and reconnects
// by itself after a loss: at once after a connection that lasted a second or more,
// otherwise (and after every failed attempt) after a 1000 ms pause, until stopped.
// Threading: Start/Stop/destruction on the device's controlling thread; Send from
// any thread; the receive thread runs ReceiveLoop and the receiver (no lock held).
// `socketMutex` guards the `clientSocket` record and the receive thread's state and
// is never held during a blocking call; `sendMutex` keeps writers apart and is held
// for one bounded write. Neither is taken while holding the other.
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
#include "platform/socket.h"

namespace canwire {

class TcpClient : public IService {
public:
    // Pause before the next connection attempt after a failed one, and after a
    // connection that ended within this time of being made (a device that accepts
    // and drops at once is not hammered).
    static constexpr int RETRY_PAUSE_MS = 1000;

    TcpClient(const char* remoteIp, std::uint16_t remotePort);
    ~TcpClient() override;  // performs Stop

    // False for an empty address, a socket that cannot be created or a failed
    // connect (then no thread runs). Blocks for the connect.
    bool Start() override;
    // Stop request; a connected socket's sending side is shut down and the device's
    // remaining bytes are read and dropped until it closes or CLOSE_DRAIN_MS pass;
    // then the socket is closed and the receive thread joined. Always true.
    bool Stop() override;
    // True only when the connection took all `length` bytes. A write that fails,
    // times out or stops part-way shuts the connection down (the receive thread then
    // reconnects), so no torn packet is followed by more bytes on the same stream.
    bool Send(const char* data, int length) override;
    // The bytes the connection took: all, or those written before the write failed
    // (then the connection is shut down as by Send).
    int SendTaken(const char* data, int length) override;

private:
    void ReceiveLoop();
    // Reads one connection until it ends, between NotifyOpened and NotifyClosed.
    void Serve(const TcpSocket& connection);
    // Replaces the connection with a new one and connects it; false when stopped
    // meanwhile or the attempt failed. On success `connection` is the new one.
    bool Reconnect(TcpSocket& connection);
    // Sleeps up to `ms`, returning early once stopFlag is set.
    void WaitUnlessStopped(int ms);
    void SetWriter(platform::SharedSocket socket);

    const std::string remoteIp;
    const std::uint16_t remotePort;
    // Built once from the configured text verbatim, so it survives reconnections.
    const PeerKeyBuffer peerKey;

    // Guards clientSocket, connected and receiveEnded; pairs with stateChanged.
    // Leaf lock: nothing is taken under it.
    std::mutex socketMutex;
    std::condition_variable stateChanged;  // a stop request, the receive thread's end
    TcpSocket clientSocket;                // the record Stop closes
    bool connected = false;                // clientSocket is a live connection
    bool receiveEnded = true;              // no receive thread runs, or it has finished

    // One writer at a time: held for one write, which the write bound and a
    // shutdown keep short. Guards `writer`, the connection's handle for Send.
    std::mutex sendMutex;
    platform::SharedSocket writer;

    std::thread receiveThread;
    std::atomic<bool> stopFlag{false};
};

}  // namespace canwire
