// Send, SendWithin and SendNow: the write path, the same on every OS, over the two
// primitives each OS gives (WriteWhatFits: what fits without blocking;
// WaitWritableSlice: one slice of waiting for room).
// Threading: any thread; the caller keeps writers of one socket apart, and a
// Shutdown or ShutdownSend from another thread ends a wait within one slice.
#include "platform/socket_os.h"

#include <chrono>

namespace canwire::internal::platform {

namespace {

// A write waiting for room looks at the shutdown marks at least this often. Linux
// wakes the wait at once on a shutdown, Winsock does not; the slice makes both
// give up soon.
constexpr std::int64_t SEND_SLICE_US = 50 * 1000;

bool SendShutDown(const SocketHandle& socket) { return socket.IsShutDown() || socket.IsSendShutDown(); }

}  // namespace

int Send(const SocketHandle& socket, const char* bytes, std::int32_t count, SocketError* why) {
    return SendWithin(socket, bytes, count, SEND_TIMEOUT_MS, why);
}

int SendWithin(const SocketHandle& socket, const char* bytes, std::int32_t count, std::int32_t timeoutMs,
               SocketError* why) {
    if (count < 0 || SendShutDown(socket)) {
        Store(why, SocketError::Other);
        return -1;
    }
    const NativeSocket handle = socket.Native();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::int32_t sent = 0;
    while (sent < count) {
        if (SendShutDown(socket)) {
            Store(why, SocketError::Other);
            break;
        }
        if (!WriteWhatFits(handle, bytes, count, &sent, why)) break;  // the connection failed
        if (sent == count) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {  // the peer made no room in time
            Store(why, SocketError::Stalled);
            break;
        }
        if (WaitWritableSlice(handle, left < SEND_SLICE_US ? left : SEND_SLICE_US) < 0) break;
    }
    if (sent == 0 && count > 0) return -1;
    return sent;
}

int SendNow(const SocketHandle& socket, const char* bytes, std::int32_t count, SocketError* why) {
    if (count < 0 || SendShutDown(socket)) {
        Store(why, SocketError::Other);
        return -1;
    }
    std::int32_t sent = 0;
    return WriteWhatFits(socket.Native(), bytes, count, &sent, why) ? sent : -1;
}

}  // namespace canwire::internal::platform
