// DeviceListener: the simulated device in the listening role, which the library in
// client mode connects to. Listens on an address (127.0.0.1 by default) and a port
// (0 picks a free one; Port() reports it), accepts any number of connections and
// plays one device on each (DeviceConnection). Faults for reconnection tests:
// StopListening / ListenAgain on the same port (connections are refused between),
// RefuseFor (the same, ended by the accept thread itself), AcceptMode::CloseAtOnce
// and ResetAtOnce, which accept each connection and close or reset it at once, and
// a Behaviour that every connection accepted from then on starts with (not
// reading, reading slowly, echoing, a greeting written the moment it is accepted).
// Design note: the accept thread waits on its own poller for the listening socket
// and a wake-up signal, and holds its own copy of the listener while it is
// registered. Whoever changes the listener (StopListening, ListenAgain, RefuseFor)
// does so under `mutex`, moves `listenerVersion` and wakes the thread, which then
// registers the new one and lets go of the old one; StopListening and RefuseFor
// wait for that, so that the old handle is closed when they return (on Windows a
// listener that was only shut down would still take connections).
// Threading: all public calls from any thread; one internal accept thread. `mutex`
// guards the listening socket, its version, the mode, the behaviour and the
// connection list; the accept thread never holds it across its wait, an accept or
// the start of a connection. Lock order: mutex, then a connection's own locks.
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
#include "platform/socket.h"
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
    // passed (a failed listen there is retried every few milliseconds).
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
    // Accepts one connection on `watched` (the accept thread's copy) and starts it as
    // the mode says; called without the lock.
    void AcceptOne(internal::TcpSocket& watched);
    bool OpenListenerLocked();
    // Closes the listener and waits until the accept thread has let go of it.
    void CloseListenerLocked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex;  // guards every field below but the atomic and the signal
    mutable std::condition_variable accepted;
    std::condition_variable listenerTaken;  // the accept thread caught up with listenerVersion
    internal::TcpSocket listenSocket;
    std::uint64_t listenerVersion = 0;  // moves whenever listenSocket changes
    std::uint64_t listenerSeen = 0;     // the version the accept thread holds
    bool acceptRunning = false;
    std::string address;
    std::uint16_t port = 0;
    AcceptMode mode = AcceptMode::Keep;
    Behaviour behaviour;
    bool refusing = false;  // RefuseFor in progress: listen again at refuseUntil
    TimePoint refuseUntil{};
    std::size_t rejected = 0;
    std::vector<std::shared_ptr<DeviceConnection>> connections;
    std::atomic<bool> stopFlag{false};
    internal::platform::WakeSignal wake;  // the listener changed, or a stop
    std::thread acceptThread;
};

}  // namespace canwire::sim
