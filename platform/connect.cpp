// Connect and ConnectWithin: the blocking and the bounded connect, one loop built
// on the split connect (BeginConnect, PollConnected, FinishConnect), the same on
// every OS.
// Threading: any thread; the caller holds the socket for the call.
#include "platform/socket_os.h"

#include <chrono>
#include <optional>

namespace canwire::internal::platform {

namespace {

// The wait runs in slices so that a Shutdown from another thread ends it soon,
// even where shutting a connecting socket down wakes no wait.
constexpr std::int64_t CONNECT_SLICE_MS = 50;

// Connects, giving up after boundMs when a bound is given (TimedOut in *why) and
// when the socket is shut down meanwhile: 0 when connected, 1 otherwise.
int ConnectBy(const SocketHandle& socket, std::uint32_t address, std::uint16_t port,
              std::optional<std::int32_t> boundMs, SocketError* why) {
    Store(why, SocketError::Other);
    const SocketError begun = BeginConnect(socket, address, port);
    if (begun != SocketError::None) {
        Store(why, begun);
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs.value_or(0));
    const NativeSocket handle = socket.Native();
    for (;;) {
        if (socket.IsShutDown()) return 1;
        std::int64_t slice = CONNECT_SLICE_MS;
        if (boundMs) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) {
                Store(why, SocketError::TimedOut);
                return 1;
            }
            if (left < slice) slice = left;
        }
        bool done = false;
        SocketError result = SocketError::None;
        const int ready = PollConnected(&handle, 1, &done, &result, static_cast<std::int32_t>(slice));
        if (ready < 0) return 1;
        if (ready == 0) continue;
        if (result != SocketError::None) {
            Store(why, result);
            return 1;
        }
        if (FinishConnect(socket) != 0) return 1;
        Store(why, SocketError::None);
        return 0;
    }
}

}  // namespace

int Connect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    return ConnectBy(socket, address, port, std::nullopt, nullptr);
}

int ConnectWithin(const SocketHandle& socket, std::uint32_t address, std::uint16_t port, std::int32_t timeoutMs,
                  SocketError* why) {
    return ConnectBy(socket, address, port, timeoutMs < 0 ? 0 : timeoutMs, why);
}

}  // namespace canwire::internal::platform
