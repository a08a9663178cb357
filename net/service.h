// IService: the one abstract transport a Device talks through, implemented by
// TcpClient (connects to the device) and TcpServer (devices connect to it).
// Threading: Start, Stop, SetReceiveCallback and destruction come from the device's
// controlling host thread, one at a time, with the service stopped for
// SetReceiveCallback; Send may be called concurrently (transmit and heartbeat); the
// callback runs on the service's receive thread.
#pragma once

#include <functional>

namespace canwire {

// (peer key, bytes, count 1..1024). Both pointers are valid for the call only.
using ReceiveCallback = std::function<void(const char* peerKey, const char* data, int length)>;

class IService {
public:
    IService() = default;
    IService(const IService&) = delete;
    IService& operator=(const IService&) = delete;
    // Each derived destructor performs its own Stop first.
    virtual ~IService() = default;

    // Opens the transport and starts the service's threads; on false none runs.
    virtual bool Start() = 0;
    // Stop request, close every socket, join every thread. Always true.
    virtual bool Stop() = 0;
    // Client: true when the one connection took all bytes in one write.
    // Server: true when at least one connected peer took all bytes.
    virtual bool Send(const char* data, int length) = 0;

    void SetReceiveCallback(ReceiveCallback callback) { receiveCallback = std::move(callback); }

protected:
    ReceiveCallback receiveCallback;
};

}  // namespace canwire
