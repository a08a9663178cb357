// DeviceListener: the listening socket, accepts and the connection list, on the
// listener's engine. Threading: see sim_listener.h.
#include "tools/simdevice/sim_listener.h"

#include <algorithm>

namespace canwire::sim {

namespace {
constexpr int LISTEN_BACKLOG = 16;
// While RefuseFor's time is up but the port cannot be bound yet (the platform
// still holds it), the loop tries again this often.
constexpr Millis RELISTEN_RETRY(10);
}  // namespace

DeviceListener::~DeviceListener() { Shutdown(); }

bool DeviceListener::Listen(std::uint16_t requestedPort, const std::string& requestedAddress) {
    if (engine) return false;
    engine = DeviceEngine::Make();
    if (!engine) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        port = requestedPort;
    }
    bool listening = false;
    engine->Call([&] {
        address = requestedAddress;
        listening = OpenListener();
        if (!listening) return;
        std::lock_guard<std::mutex> lock(mutex);
        port = listenSocket.LocalPort();
    });
    if (!listening) {
        engine->Stop();
        engine.reset();  // a later Listen may try again
    }
    return listening;
}

bool DeviceListener::OpenListener() {
    std::uint16_t bindPort = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bindPort = port;
    }
    if (listenSocket.Create() != 0) return false;
    if (listenSocket.Bind(bindPort, address.c_str()) != 0 || listenSocket.Listen(LISTEN_BACKLOG) != 0 ||
        !engine->WatchListener(listenSocket.Handle(), [this] { AcceptOne(); })) {
        listenSocket.Close();
        return false;
    }
    return true;
}

void DeviceListener::CloseListener() {
    if (!listenSocket.IsValid()) return;
    engine->UnwatchListener();
    // The only copy: the handle is closed here, so a connection that arrives now is refused.
    listenSocket.Close();
    listenSocket = internal::TcpSocket();
}

std::uint16_t DeviceListener::Port() const {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
}

void DeviceListener::StopListening() {
    if (!engine) return;
    engine->Call([&] {
        refusing = false;
        CloseListener();
    });
}

bool DeviceListener::ListenAgain() {
    if (!engine) return false;
    bool listening = false;
    engine->Call([&] {
        refusing = false;
        listening = listenSocket.IsValid() || OpenListener();
    });
    return listening;
}

void DeviceListener::RefuseFor(Millis duration) {
    if (!engine) return;
    engine->Call([&] {
        CloseListener();
        refusing = true;
        refuseUntil = SteadyClock::now() + duration;
        engine->At(refuseUntil, [this] { EndRefusal(); });
    });
}

void DeviceListener::EndRefusal() {
    // A timer of an earlier refusal (ended or replaced) does nothing.
    if (!refusing || SteadyClock::now() < refuseUntil) return;
    if (OpenListener()) {
        refusing = false;
        return;
    }
    engine->At(SteadyClock::now() + RELISTEN_RETRY, [this] { EndRefusal(); });
}

bool DeviceListener::IsListening() const {
    if (!engine) return false;
    bool listening = false;
    engine->Call([&] { listening = listenSocket.IsValid(); });
    return listening;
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
    // The wait releases `mutex`, which the accept thread needs to add the connection. An index
    // already in the list returns without waiting.
    accepted.wait_for(lock, timeout, [&] { return index < connections.size(); });
    return index < connections.size() ? connections[index] : nullptr;
}

std::shared_ptr<DeviceConnection> DeviceListener::Latest() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.empty() ? nullptr : connections.back();
}

void DeviceListener::AcceptOne() {
    internal::TcpSocket client;
    // The listener was readable: the accept does not wait.
    if (listenSocket.Accept(client) != 0) return;
    AcceptMode acceptMode = AcceptMode::Keep;
    Behaviour start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        acceptMode = mode;
        start = behaviour;
        if (acceptMode != AcceptMode::Keep) ++rejected;
    }
    if (acceptMode == AcceptMode::CloseAtOnce) {
        client.Close();
    } else if (acceptMode == AcceptMode::ResetAtOnce) {
        client.SetAbortiveClose();  // `client` is the only reference: its end resets
    } else {
        // On the loop thread the connection's start runs inline.
        auto connection = std::make_shared<DeviceConnection>(engine, client, start);
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(std::move(connection));
    }
    accepted.notify_all();
}

void DeviceListener::Shutdown() {
    if (!engine) return;
    engine->Call([&] {
        refusing = false;
        CloseListener();
    });
    // Ends the loop, closing every connection; calls on them run inline from now on.
    engine->Stop();
}

}  // namespace canwire::sim
