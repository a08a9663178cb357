// DeviceListener: the simulated device in the listening role, which the library in
// client mode connects to. Listens on an address (127.0.0.1 by default) and a port
// (0 picks a free one; Port() reports it), accepts any number of connections and
// plays one device on each (DeviceConnection). Faults for reconnection tests:
// StopListening / ListenAgain on the same port (connections are refused between),
// RefuseFor (the same, ended by the accept thread itself), AcceptMode::CloseAtOnce
// and ResetAtOnce, which accept each connection and close or reset it at once, and
// a Behaviour that every connection accepted from then on starts with (not
// reading, reading slowly, echoing, a greeting written the moment it is accepted).
// Threading: all public calls from any thread; one internal accept thread. `mutex`
// guards the listening socket, the mode, the behaviour and the connection list; the
// accept thread holds it only around a poll that does not wait and the accept,
// never while it sleeps or starts a connection. Lock order: mutex, then a
// connection's own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_socket.h"
#include "tools/simdevice/sim_connection.h"

namespace canwire::sim {

enum class AcceptMode {
    Keep,         // accept and play a device on the connection
    CloseAtOnce,  // accept and close at once (the library sees an orderly close)
    ResetAtOnce   // accept and reset at once (the library sees a reset)
};

class DeviceListener {
public:
    DeviceListener() = default;
    ~DeviceListener();  // Shutdown()
    DeviceListener(const DeviceListener&) = delete;
    DeviceListener& operator=(const DeviceListener&) = delete;

    // Binds and listens, then starts accepting. False when the address or port
    // cannot be bound. Call once.
    bool Listen(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    std::uint16_t Port() const;

    // Closes the listening socket: new connections are refused until ListenAgain.
    // Connections already accepted stay open.
    void StopListening();
    // Listens again on the same address and port. False when it cannot bind (for
    // instance while the platform still holds the port).
    bool ListenAgain();
    bool IsListening() const;
    // Stops listening now and listens again on the same port once `duration` has
    // passed (a failed listen there is retried on every step of the accept thread).
    void RefuseFor(Millis duration);

    void SetAcceptMode(AcceptMode mode);
    // Connections accepted and closed (or reset) at once in CloseAtOnce (ResetAtOnce) mode.
    std::size_t RejectedCount() const;
    // What every connection accepted from now on starts with.
    void SetBehaviour(const Behaviour& behaviour);

    // Kept connections, in order of acceptance (closed ones stay in the list).
    std::size_t ConnectionCount() const;
    std::shared_ptr<DeviceConnection> Connection(std::size_t index) const;
    // The connection at `index` once it has been accepted; null on time-out.
    std::shared_ptr<DeviceConnection> WaitForConnection(std::size_t index, Millis timeout) const;
    // The latest kept connection, or null.
    std::shared_ptr<DeviceConnection> Latest() const;

    // Stops accepting, closes the listener and every connection.
    void Shutdown();

private:
    void AcceptLoop();
    bool OpenListenerLocked();

    mutable std::mutex mutex;  // guards every field below but the two atomics
    mutable std::condition_variable accepted;
    internal::TcpSocket listenSocket;
    std::string address;
    std::uint16_t port = 0;
    AcceptMode mode = AcceptMode::Keep;
    Behaviour behaviour;
    bool refusing = false;  // RefuseFor in progress: listen again at refuseUntil
    TimePoint refuseUntil{};
    std::size_t rejected = 0;
    std::vector<std::shared_ptr<DeviceConnection>> connections;
    std::atomic<bool> stopFlag{false};
    std::thread acceptThread;
};

}  // namespace canwire::sim
