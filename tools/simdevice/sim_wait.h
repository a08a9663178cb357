// SocketWait: how a thread of the simulated test device waits, on a poller of its
// own, for one socket's input (a connection to accept, bytes, an end of stream)
// and its wake-up signal at once, or for the signal alone while no socket is
// watched: every wait ends as soon as another thread has something for it.
// Threading: Watch, Unwatch and Wait on one thread at a time (the waiting thread);
// construction and destruction while no other thread uses it. The wake-up signal
// is signalled from any thread and outlives this.
#pragma once

#include <cstdint>

#include "platform/poller.h"
#include "platform/socket.h"

namespace canwire::sim {

class SocketWait {
public:
    explicit SocketWait(internal::platform::WakeSignal& wake);
    ~SocketWait();  // Unwatch
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    // Watches `socket` from now on in place of the one watched before; the caller
    // keeps it open until Unwatch (or the next Watch). False when the OS refuses it
    // (then none is watched).
    bool Watch(internal::platform::NativeSocket socket);
    // Stops watching the socket (it may be closed after this returns).
    void Unwatch();
    // Waits up to `ms` (< 0: no limit) for the watched socket's input or the wake-up
    // and drains the wake-up when it came, so that the caller looks at what it was
    // woken for after the drain (a signal given later ends the next wait). True
    // when the watched socket has input.
    bool Wait(std::int32_t ms);

private:
    internal::platform::WakeSignal& wake;
    internal::platform::Poller poller;
    internal::platform::NativeSocket watched = internal::platform::INVALID_NATIVE_SOCKET;
};

}  // namespace canwire::sim
