// DeviceListener: listening socket, accept thread and the connection list.
// Threading: see sim_listener.h.
#include "tools/simdevice/sim_listener.h"

#include <algorithm>

#include "tools/simdevice/sim_wait.h"

namespace canwire::sim {

namespace {
constexpr int LISTEN_BACKLOG = 16;
// While RefuseFor's time is up but the port cannot be bound yet (the platform
// still holds it), the accept thread tries again this often.
constexpr std::int64_t RELISTEN_RETRY_MS = 10;
}  // namespace

DeviceListener::~DeviceListener() { Shutdown(); }

bool DeviceListener::Listen(std::uint16_t requestedPort, const std::string& requestedAddress) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (acceptThread.joinable() || !wake.IsValid()) return false;
        address = requestedAddress;
        port = requestedPort;
        if (!OpenListenerLocked()) return false;
        port = listenSocket.LocalPort();
        acceptRunning = true;
    }
    stopFlag = false;
    acceptThread = std::thread(&DeviceListener::AcceptLoop, this);
    return true;
}

bool DeviceListener::OpenListenerLocked() {
    if (listenSocket.Create() != 0) return false;
    if (listenSocket.Bind(port, address.c_str()) != 0 || listenSocket.Listen(LISTEN_BACKLOG) != 0) {
        listenSocket.Close();
        return false;
    }
    ++listenerVersion;
    wake.Signal();
    return true;
}

void DeviceListener::CloseListenerLocked(std::unique_lock<std::mutex>& lock) {
    if (!listenSocket.IsValid()) return;
    listenSocket.Close();  // shut down: a connection that arrives now is not accepted
    ++listenerVersion;
    wake.Signal();
    // The accept thread lets go of its copy, the last one, which closes the handle.
    listenerTaken.wait(lock, [this] { return listenerSeen == listenerVersion || !acceptRunning; });
}

std::uint16_t DeviceListener::Port() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
}

void DeviceListener::StopListening() {
    std::unique_lock<std::mutex> lock(mutex);
    refusing = false;
    CloseListenerLocked(lock);
}

bool DeviceListener::ListenAgain() {
    std::lock_guard<std::mutex> lock(mutex);
    refusing = false;
    if (listenSocket.IsValid()) return true;
    return OpenListenerLocked();
}

void DeviceListener::RefuseFor(Millis duration) {
    std::unique_lock<std::mutex> lock(mutex);
    CloseListenerLocked(lock);
    refusing = true;
    refuseUntil = SteadyClock::now() + duration;
    wake.Signal();  // the accept thread's wait now ends at refuseUntil
}

bool DeviceListener::IsListening() const {
    std::lock_guard<std::mutex> lock(mutex);
    return listenSocket.IsValid();
}

void DeviceListener::SetAcceptMode(AcceptMode newMode) {
    std::lock_guard<std::mutex> lock(mutex);
    mode = newMode;
}

void DeviceListener::SetBehaviour(const Behaviour& newBehaviour) {
    std::lock_guard<std::mutex> lock(mutex);
    behaviour = newBehaviour;
}

std::size_t DeviceListener::RejectedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return rejected;
}

std::size_t DeviceListener::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
}

std::shared_ptr<DeviceConnection> DeviceListener::Connection(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    return index < connections.size() ? connections[index] : nullptr;
}

std::shared_ptr<DeviceConnection> DeviceListener::WaitForConnection(std::size_t index, Millis timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    accepted.wait_for(lock, timeout, [&] { return index < connections.size(); });
    return index < connections.size() ? connections[index] : nullptr;
}

std::shared_ptr<DeviceConnection> DeviceListener::Latest() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.empty() ? nullptr : connections.back();
}

void DeviceListener::AcceptLoop() {
    SocketWait wait(wake);
    internal::TcpSocket watched;  // the accept thread's copy of the listener, watched while valid
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopFlag) {
        if (refusing && SteadyClock::now() >= refuseUntil && OpenListenerLocked()) refusing = false;
        if (listenerSeen != listenerVersion) {
            wait.Unwatch();
            watched = listenSocket;  // the old copy lets go here
            if (watched.IsValid() && !wait.Watch(watched.Handle())) watched = internal::TcpSocket();
            listenerSeen = listenerVersion;
            listenerTaken.notify_all();
        }
        std::int32_t waitMs = -1;
        if (refusing) {
            const auto left = std::chrono::duration_cast<Millis>(refuseUntil - SteadyClock::now()).count();
            waitMs = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, RELISTEN_RETRY_MS, 0x7FFFFFFF));
        }
        lock.unlock();
        const bool acceptable = wait.Wait(waitMs);
        // An accept after a readable wait does not block; a StopListening meanwhile
        // shuts the listener down, which fails it.
        if (acceptable && !stopFlag) AcceptOne(watched);
        lock.lock();
    }
    wait.Unwatch();
    acceptRunning = false;
    listenerTaken.notify_all();
}

void DeviceListener::AcceptOne(internal::TcpSocket& watched) {
    internal::TcpSocket client;
    if (watched.Accept(client) != 0) return;
    AcceptMode acceptMode = AcceptMode::Keep;
    Behaviour start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        acceptMode = mode;
        start = behaviour;
        if (acceptMode != AcceptMode::Keep) ++rejected;
    }
    // The connection starts (its greeting is a write) without the lock.
    if (acceptMode == AcceptMode::CloseAtOnce) {
        client.Close();
    } else if (acceptMode == AcceptMode::ResetAtOnce) {
        client.SetAbortiveClose();  // `client` is the only reference: its end resets
    } else {
        auto connection = std::make_shared<DeviceConnection>(client, start);
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(std::move(connection));
    }
    accepted.notify_all();
}

void DeviceListener::Shutdown() {
    stopFlag = true;
    wake.Signal();
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::shared_ptr<DeviceConnection>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex);
        listenSocket.Close();
        closing = connections;
    }
    for (const auto& connection : closing) connection->Close();
}

}  // namespace canwire::sim
