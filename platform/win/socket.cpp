// Winsock sockets for the transport: select over at most 64 handles, keep-alive
// through SIO_KEEPALIVE_VALS (10000 ms idle, 1000 ms interval), SO_EXCLUSIVEADDRUSE
// on a bound socket. Winsock does not wake accept or connect on shutdown, and the
// handle is closed only when its last user lets go, so blocking accept, recv and
// connect wait in short select slices that also watch the shutdown mark.
// Threading: see platform/socket.h; nothing here keeps state beyond a SocketHandle.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdio>

namespace canwire::platform {

namespace {

// How long one wait slice of a blocking call lasts before it looks at the shutdown mark.
constexpr long WAIT_SLICE_US = 50 * 1000;

SOCKET ToSocket(NativeSocket native) { return static_cast<SOCKET>(static_cast<std::uint32_t>(native)); }

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// One slice of waiting for the socket to become readable: 1 readable, 0 not yet, -1 failure.
int WaitSliceReadable(SOCKET s) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    timeval slice{0, WAIT_SLICE_US};
    const int result = ::select(0, &readSet, nullptr, nullptr, &slice);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

// Waits until readable, failure or shutdown: true when readable.
bool WaitReadableOrShutdown(const SocketHandle& socket) {
    const SOCKET s = ToSocket(socket.Native());
    for (;;) {
        if (socket.IsShutDown()) return false;
        const int ready = WaitSliceReadable(s);
        if (ready < 0) return false;
        if (ready > 0) return !socket.IsShutDown();
    }
}

int Clamp(std::int32_t capacity) { return capacity < 0 ? 0 : capacity; }

// Bounds every blocking write on the socket; a failure only leaves writes unbounded.
void LimitSendTime(SOCKET s) {
    const DWORD limit = SEND_TIMEOUT_MS;
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

}  // namespace

SocketHandle::~SocketHandle() {
    if (native != INVALID_NATIVE_SOCKET) ::closesocket(ToSocket(native));
}

void SocketHandle::Shutdown() {
    if (shutDown.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(ToSocket(native), SD_BOTH);
}

SharedSocket CreateTcpSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    LimitSendTime(s);
    return std::make_shared<SocketHandle>(static_cast<NativeSocket>(s));
}

int Connect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    if (socket.IsShutDown()) return 1;
    const SOCKET s = ToSocket(socket.Native());
    const sockaddr_in target = MakeAddress(address, port);
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) return 1;
    int result = ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (result == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        for (;;) {
            if (socket.IsShutDown()) break;
            fd_set writeSet;
            fd_set failSet;
            FD_ZERO(&writeSet);
            FD_ZERO(&failSet);
            FD_SET(s, &writeSet);
            FD_SET(s, &failSet);
            timeval slice{0, WAIT_SLICE_US};
            const int ready = ::select(0, nullptr, &writeSet, &failSet, &slice);
            if (ready == SOCKET_ERROR) break;
            if (ready == 0) continue;
            if (FD_ISSET(s, &writeSet) && !FD_ISSET(s, &failSet)) result = 0;
            break;
        }
    }
    u_long blocking = 0;
    const bool restored = ::ioctlsocket(s, FIONBIO, &blocking) != SOCKET_ERROR;
    if (result != 0 || !restored || socket.IsShutDown()) return 1;
    return 0;
}

int SetKeepAlive(const SocketHandle& socket) {
    const SOCKET s = ToSocket(socket.Native());
    const std::int32_t on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
        return 1;
    }
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = 10000;     // ms of silence before the first probe
    settings.keepaliveinterval = 1000;  // ms between probes
    tcp_keepalive returned{};
    DWORD bytesReturned = 0;
    const int result = ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, &returned, sizeof returned,
                                  &bytesReturned, nullptr, nullptr);
    return result == SOCKET_ERROR ? 1 : 0;
}

int SetAbortiveClose(const SocketHandle& socket) {
    const linger immediate{1, 0};
    return ::setsockopt(ToSocket(socket.Native()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&immediate),
                        sizeof immediate) == SOCKET_ERROR ? 1 : 0;
}

int Bind(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    const SOCKET s = ToSocket(socket.Native());
    // No address reuse on Windows (SO_REUSEADDR there lets another socket take an
    // active port); exclusive use keeps others from binding over ours.
    const std::int32_t on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) ==
        SOCKET_ERROR) {
        return 1;
    }
    const sockaddr_in local = MakeAddress(address, port);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR ? 1 : 0;
}

int Listen(const SocketHandle& socket, std::int32_t backlog) {
    return ::listen(ToSocket(socket.Native()), backlog) == SOCKET_ERROR ? 1 : 0;
}

int Accept(const SocketHandle& socket, SharedSocket* accepted, std::uint32_t* peerAddress,
           std::uint16_t* peerPort) {
    const SOCKET listening = ToSocket(socket.Native());
    // Non-blocking, so that a connection withdrawn between the wait and accept
    // sends the loop back to the shutdown-aware wait instead of blocking accept.
    u_long nonBlocking = 1;
    if (::ioctlsocket(listening, FIONBIO, &nonBlocking) == SOCKET_ERROR) return 1;
    for (;;) {
        if (!WaitReadableOrShutdown(socket)) return 1;
        sockaddr_in peer{};
        int length = sizeof peer;
        const SOCKET s = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
        if (s == INVALID_SOCKET) {
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return 1;
        }
        auto owner = std::make_shared<SocketHandle>(static_cast<NativeSocket>(s));
        // An accepted socket inherits the listener's mode: make it blocking again.
        u_long blocking = 0;
        if (::ioctlsocket(s, FIONBIO, &blocking) == SOCKET_ERROR) return 1;  // owner closes it
        if (socket.IsShutDown()) return 1;
        LimitSendTime(s);
        *accepted = std::move(owner);
        *peerAddress = peer.sin_addr.s_addr;
        *peerPort = ntohs(peer.sin_port);
        return 0;
    }
}

int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity) {
    if (!WaitReadableOrShutdown(socket)) return -1;
    const int n = ::recv(ToSocket(socket.Native()), buffer, Clamp(capacity), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity) {
    if (socket.IsShutDown()) return -1;
    const SOCKET s = ToSocket(socket.Native());
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    timeval none{0, 0};
    const int ready = ::select(0, &readSet, nullptr, nullptr, &none);
    if (ready == SOCKET_ERROR) return -1;
    if (ready == 0) return 0;
    const int n = ::recv(s, buffer, Clamp(capacity), 0);
    if (n > 0) return n;
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
}

int Send(const SocketHandle& socket, const char* bytes, std::int32_t count) {
    if (count < 0 || socket.IsShutDown()) return -1;
    const int n = ::send(ToSocket(socket.Native()), bytes, count, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int WaitReadable(const NativeSocket* handles, std::size_t count, bool* readable, std::int32_t timeoutMs) {
    if (count > FD_SETSIZE) return -1;
    fd_set readSet;
    FD_ZERO(&readSet);
    for (std::size_t i = 0; i < count; ++i) {
        readable[i] = false;
        FD_SET(ToSocket(handles[i]), &readSet);
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int result = ::select(0, &readSet, nullptr, nullptr, timeoutMs < 0 ? nullptr : &timeout);
    if (result == SOCKET_ERROR) return -1;
    if (result == 0) return 0;
    int found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (FD_ISSET(ToSocket(handles[i]), &readSet)) {
            readable[i] = true;
            ++found;
        }
    }
    return found;
}

std::uint16_t LocalPort(const SocketHandle& socket) {
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(ToSocket(socket.Native()), reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR) {
        return 0;
    }
    return local.sin_family == AF_INET ? ntohs(local.sin_port) : 0;
}

std::uint32_t ParseIPv4(const char* text) {
    if (text == nullptr) return IPV4_NONE;
    return ::inet_addr(text);
}

void FormatIPv4(std::uint32_t address, char* out, std::size_t size) {
    if (size == 0) return;
    in_addr value{};
    value.s_addr = address;
    const char* text = ::inet_ntoa(value);  // per-thread buffer in Winsock
    std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace canwire::platform
