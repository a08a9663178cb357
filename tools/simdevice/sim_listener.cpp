// DeviceListener: listening socket, accept thread and the connection list.
// Threading: see sim_listener.h.
#include "tools/simdevice/sim_listener.h"

#include "platform/sleep.h"

namespace canwire::sim {

namespace {
constexpr int LISTEN_BACKLOG = 16;
// Pause of the accept thread between polls; the poll itself does not wait.
constexpr std::int64_t ACCEPT_POLL_MS = 2;
}  // namespace

DeviceListener::~DeviceListener() { Shutdown(); }

bool DeviceListener::Listen(std::uint16_t requestedPort, const std::string& requestedAddress) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (acceptThread.joinable()) return false;
        address = requestedAddress;
        port = requestedPort;
        if (!OpenListenerLocked()) return false;
        port = listenSocket.LocalPort();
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
    return true;
}

std::uint16_t DeviceListener::Port() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
}

void DeviceListener::StopListening() {
    std::lock_guard<std::mutex> lock(mutex);
    refusing = false;
    listenSocket.Close();
}

bool DeviceListener::ListenAgain() {
    std::lock_guard<std::mutex> lock(mutex);
    refusing = false;
    if (listenSocket.IsValid()) return true;
    return OpenListenerLocked();
}

void DeviceListener::RefuseFor(Millis duration) {
    std::lock_guard<std::mutex> lock(mutex);
    listenSocket.Close();
    refusing = true;
    refuseUntil = SteadyClock::now() + duration;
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
    while (!stopFlag) {
        internal::TcpSocket client;
        AcceptMode acceptMode = AcceptMode::Keep;
        Behaviour start;
        bool got = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (refusing && SteadyClock::now() >= refuseUntil && OpenListenerLocked()) refusing = false;
            // Poll without waiting, so that no other reference keeps the listener
            // open: StopListening closes it at once (on Windows a listener that was
            // only shut down would still take connections). An accept after a
            // readable poll does not block.
            if (listenSocket.IsValid()) {
                const std::vector<internal::TcpSocket> watched{listenSocket};
                got = internal::TcpSocket::Select(&watched, nullptr, 0) > 0 && listenSocket.Accept(client) == 0;
            }
            if (got) {
                acceptMode = mode;
                start = behaviour;
                if (acceptMode != AcceptMode::Keep) ++rejected;
            }
        }
        if (!got) {
            internal::platform::SleepMs(ACCEPT_POLL_MS);
            continue;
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
}

void DeviceListener::Shutdown() {
    stopFlag = true;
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
