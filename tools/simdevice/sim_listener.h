// DeviceListener: the simulated device in the listening role, which the library in
// client mode connects to. Listens on an address (127.0.0.1 by default) and a port
// (0 picks a free one; Port() reports it), accepts any number of connections and
// plays one device on each (DeviceConnection). Faults for reconnection tests:
// StopListening / ListenAgain on the same port (connections are refused between),
// RefuseFor (the same, ended by the accept thread itself), AcceptMode::CloseAtOnce
// and ResetAtOnce, which accept each connection and close or reset it at once, and
// a Behaviour that every connection accepted from then on starts with (not
// reading, reading slowly, echoing, a greeting written the moment it is accepted).
// Design note: a façade over a DeviceEngine of its own, whose loop accepts on the
// listening socket and plays every connection; the listening socket and the
// refusal belong to that loop, so StopListening, ListenAgain and RefuseFor run
// there (DeviceEngine::Call) and have taken effect when they return: the old
// handle is closed by then (on Windows a listener that was only shut down would
// still take connections).
// Threading: all public calls from any thread; the engine's loop thread accepts.
// `mutex` guards the mode, the behaviour, the port and the connection list; the
// loop takes it only to read or change those, never across a socket call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_engine.h"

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
    // cannot be bound (then it may be called again). Call once successfully.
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
    // Loop: accepts one connection and starts it as the mode says.
    void AcceptOne();
    // Loop: opens the listener on `address`:`port` and watches it.
    bool OpenListener();
    // Loop: takes the listener out of the wait and closes it.
    void CloseListener();
    // Loop: RefuseFor's end (a timer): listens again, or tries again shortly.
    void EndRefusal();

    std::shared_ptr<DeviceEngine> engine;  // set by Listen, before the loop knows of this

    // Loop only.
    internal::TcpSocket listenSocket;
    std::string address;
    bool refusing = false;  // RefuseFor in progress: listen again at refuseUntil
    TimePoint refuseUntil{};

    mutable std::mutex mutex;  // guards the fields below
    mutable std::condition_variable accepted;
    std::uint16_t port = 0;
    AcceptMode mode = AcceptMode::Keep;
    Behaviour behaviour;
    std::size_t rejected = 0;
    std::vector<std::shared_ptr<DeviceConnection>> connections;
};

}  // namespace canwire::sim
