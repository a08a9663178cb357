// SocketWait over the platform's poller. Threading: see sim_wait.h.
#include "tools/simdevice/sim_wait.h"

namespace canwire::sim {

namespace {
constexpr std::uint32_t WAKE_TOKEN = 0;
constexpr std::uint32_t SOCKET_TOKEN = 1;
}  // namespace

SocketWait::SocketWait(internal::platform::WakeSignal& wake_) : wake(wake_) {
    // Without a valid wake-up signal, only the socket or the time limit ends a wait.
    if (wake.IsValid()) poller.Add(wake.Handle(), WAKE_TOKEN);
}

SocketWait::~SocketWait() { Unwatch(); }

bool SocketWait::Watch(internal::platform::NativeSocket socket) {
    if (socket == watched) return true;
    // Removed before the new one is added, so at most one socket ever carries SOCKET_TOKEN.
    Unwatch();
    if (socket == internal::platform::INVALID_NATIVE_SOCKET || !poller.Add(socket, SOCKET_TOKEN)) return false;
    watched = socket;
    return true;
}

void SocketWait::Unwatch() {
    if (watched == internal::platform::INVALID_NATIVE_SOCKET) return;
    poller.Remove(watched);
    // Makes a second Unwatch do nothing, which the destructor relies on.
    watched = internal::platform::INVALID_NATIVE_SOCKET;
}

bool SocketWait::Wait(std::int32_t ms) {
    std::uint32_t tokens[2] = {};
    const int n = poller.Wait(tokens, 2, ms);
    bool input = false;
    // Both tokens can arrive in one wait, so each is checked; a result of zero or less skips the
    // loop and returns false.
    for (int i = 0; i < n; ++i) {
        if (tokens[i] == WAKE_TOKEN) wake.Drain();
        if (tokens[i] == SOCKET_TOKEN) input = true;
    }
    return input;
}

}  // namespace canwire::sim
