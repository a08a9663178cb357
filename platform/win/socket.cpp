// Winsock sockets for the transport: WSAPoll for waits over many handles, keep-alive
// through SIO_KEEPALIVE_VALS (10000 ms idle, 1000 ms interval) or, for the link
// options, the TCP_KEEP* options with TCP_MAXRT as the link timeout, SO_EXCLUSIVEADDRUSE
// on a bound socket, TCP_NODELAY on every connection. Winsock does not wake accept,
// connect or a blocked send on shutdown, and the handle is closed only when its last
// user lets go, so connected and accepted sockets stay non-blocking and every
// blocking call (accept, recv, connect, a write waiting for room) waits in short
// select slices that also watch the shutdown marks. The wake-up signal is a UDP
// socket on the loopback address that sends to itself.
// Threading: see platform/socket.h; nothing here keeps state beyond a SocketHandle.
#include "platform/socket.h"
#include "platform/socket_os.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace canwire::internal::platform {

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

// Socket options of Windows 10 (1703 and later) that mingw-w64's headers lack, by
// their documented values: TCP_MAXRT (seconds of retransmission before the
// connection is given up), TCP_KEEPALIVE (seconds idle), TCP_KEEPCNT, TCP_KEEPINTVL.
constexpr int OPTION_TCP_MAXRT = 5;
constexpr int OPTION_TCP_KEEPIDLE = 3;
constexpr int OPTION_TCP_KEEPCNT = 16;
constexpr int OPTION_TCP_KEEPINTVL = 17;
constexpr int WINDOWS_SEND_BUFFER_BYTES = 4 * SEND_QUEUE_BYTES;

SocketError FromWsaError(int error) {
    switch (error) {
        case 0: return SocketError::None;
        case WSAECONNREFUSED: return SocketError::Refused;
        case WSAECONNRESET:
        case WSAECONNABORTED: return SocketError::Reset;
        case WSAETIMEDOUT: return SocketError::Dead;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAENETDOWN:
        case WSAEHOSTDOWN: return SocketError::Unreachable;
        default: return SocketError::Other;
    }
}

SocketError PendingError(SOCKET s) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == SOCKET_ERROR) {
        return SocketError::Other;
    }
    return FromWsaError(error);
}

int SetIntOption(SOCKET s, int level, int name, int value) {
    const DWORD v = static_cast<DWORD>(value);
    return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&v), sizeof v) == SOCKET_ERROR ? 1 : 0;
}

int GetIntOption(SOCKET s, int level, int name) {
    DWORD value = 0;
    int length = sizeof value;
    if (::getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length) == SOCKET_ERROR) return -1;
    return static_cast<int>(value);
}

// Small writes leave at once; a failure only leaves Nagle's algorithm on.
void SetNoDelay(SOCKET s) {
    const BOOL on = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool SetNonBlocking(SOCKET s, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(s, static_cast<long>(FIONBIO), &mode) != SOCKET_ERROR;
}

}  // namespace

SocketHandle::~SocketHandle() {
    if (native != INVALID_NATIVE_SOCKET) ::closesocket(ToSocket(native));
}

void SocketHandle::Shutdown() {
    if (shutDown.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(ToSocket(native), SD_BOTH);
}

void SocketHandle::ShutdownSend() {
    if (sendShutDown.exchange(true, std::memory_order_acq_rel)) return;
    ::shutdown(ToSocket(native), SD_SEND);  // the end of stream follows the queued bytes
}

void SocketHandle::Abort() {
    const bool first = !shutDown.exchange(true, std::memory_order_acq_rel);
    const linger immediate{1, 0};
    (void)::setsockopt(ToSocket(native), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&immediate),
                       sizeof immediate);
    // No FIN behind the queued data: the receive side only (so that any more input
    // is answered with a reset), and the close that follows resets the connection.
    if (first) ::shutdown(ToSocket(native), SD_RECEIVE);
}

SharedSocket CreateTcpSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    SetNoDelay(s);
    return std::make_shared<SocketHandle>(static_cast<NativeSocket>(s));
}

SocketError BeginConnect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    if (socket.IsShutDown()) return SocketError::Other;
    const SOCKET s = ToSocket(socket.Native());
    const sockaddr_in target = MakeAddress(address, port);
    if (!SetNonBlocking(s, true)) return SocketError::Other;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return SocketError::None;
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return SocketError::None;
    return FromWsaError(error);
}

int PollConnected(const NativeSocket* handles, std::size_t count, bool* done, SocketError* why,
                  std::int32_t timeoutMs) {
    // select, not WSAPoll: older WSAPoll never reports a connect that failed.
    if (count > FD_SETSIZE) return -1;
    fd_set writeSet;
    fd_set failSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&failSet);
    for (std::size_t i = 0; i < count; ++i) {
        done[i] = false;
        why[i] = SocketError::None;
        FD_SET(ToSocket(handles[i]), &writeSet);
        FD_SET(ToSocket(handles[i]), &failSet);
    }
    const std::int32_t wait = timeoutMs < 0 ? 0 : timeoutMs;
    timeval limit{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
    const int result = ::select(0, nullptr, &writeSet, &failSet, &limit);
    if (result == SOCKET_ERROR) return -1;
    if (result == 0) return 0;
    int finished = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = ToSocket(handles[i]);
        const bool failed = FD_ISSET(s, &failSet) != 0;
        if (!failed && !FD_ISSET(s, &writeSet)) continue;
        done[i] = true;
        ++finished;
        if (failed) {
            why[i] = PendingError(s);
            if (why[i] == SocketError::None) why[i] = SocketError::Other;
        }
    }
    return finished;
}

int FinishConnect(const SocketHandle& socket) { return socket.IsShutDown() ? 1 : 0; }  // stays non-blocking

int SetLinkOptions(const SocketHandle& socket, const LinkTiming& timing) {
    const SOCKET s = ToSocket(socket.Native());
    int refused = 0;
    // Whole seconds: 2500 ms becomes 3 s.
    if (SetIntOption(s, IPPROTO_TCP, OPTION_TCP_MAXRT, Seconds(timing.linkTimeoutMs)) != 0) {
        refused |= LINK_OPTION_TIMEOUT;
    }
    bool keepAlive = SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1) == 0;
    if (keepAlive && (SetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPIDLE, Seconds(timing.keepAliveIdleMs)) != 0 ||
                      SetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPINTVL, Seconds(timing.keepAliveIntervalMs)) != 0)) {
        // Older systems: the same idle time and interval through the ioctl.
        tcp_keepalive settings{};
        settings.onoff = 1;
        settings.keepalivetime = static_cast<ULONG>(timing.keepAliveIdleMs);
        settings.keepaliveinterval = static_cast<ULONG>(timing.keepAliveIntervalMs);
        tcp_keepalive returned{};
        DWORD bytesReturned = 0;
        keepAlive = ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, &returned, sizeof returned,
                               &bytesReturned, nullptr, nullptr) != SOCKET_ERROR;
    }
    if (!keepAlive) refused |= LINK_OPTION_KEEPALIVE;
    if (SetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPCNT, timing.keepAliveCount < 1 ? 1 : timing.keepAliveCount) != 0) {
        refused |= LINK_OPTION_KEEPALIVE_COUNT;
    }
    // No not-sent low-water mark here: a fixed send buffer bounds what Winsock holds.
    // It counts what is in flight too (and under wine maps to Linux's buffer, which
    // does), so it is four times the unsent bound: with just that bound, every write
    // waits for room after 16 KB and a healthy link's throughput suffers.
    if (SetIntOption(s, SOL_SOCKET, SO_SNDBUF, WINDOWS_SEND_BUFFER_BYTES) != 0) refused |= LINK_OPTION_SEND_QUEUE;
    return refused;
}

LinkOptionsRead ReadLinkOptions(const SocketHandle& socket) {
    const SOCKET s = ToSocket(socket.Native());
    LinkOptionsRead read;
    const int maxRt = GetIntOption(s, IPPROTO_TCP, OPTION_TCP_MAXRT);
    read.linkTimeoutMs = maxRt < 0 ? -1 : maxRt * 1000;
    const int keepAlive = GetIntOption(s, SOL_SOCKET, SO_KEEPALIVE);
    read.keepAlive = keepAlive < 0 ? -1 : (keepAlive != 0 ? 1 : 0);
    const int idle = GetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPIDLE);
    const int interval = GetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPINTVL);
    read.keepAliveIdleMs = idle < 0 ? -1 : idle * 1000;
    read.keepAliveIntervalMs = interval < 0 ? -1 : interval * 1000;
    read.keepAliveCount = GetIntOption(s, IPPROTO_TCP, OPTION_TCP_KEEPCNT);
    read.sendQueueBytes = GetIntOption(s, SOL_SOCKET, SO_SNDBUF);
    return read;
}

// Winsock has no count of the bytes written but not yet acknowledged.
std::int32_t UnacknowledgedBytes(const SocketHandle&) { return -1; }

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
    if (!SetNonBlocking(listening, true)) return 1;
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
        // The accepted socket inherits the listener's non-blocking mode, which reads
        // and writes rely on.
        if (!SetNonBlocking(s, true)) return 1;  // owner closes it
        if (socket.IsShutDown()) return 1;
        SetNoDelay(s);
        *accepted = std::move(owner);
        *peerAddress = peer.sin_addr.s_addr;
        *peerPort = ntohs(peer.sin_port);
        return 0;
    }
}

int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why) {
    for (;;) {
        if (!WaitReadableOrShutdown(socket)) {
            Store(why, SocketError::Other);
            return -1;
        }
        const int n = ::recv(ToSocket(socket.Native()), buffer, Clamp(capacity), 0);
        if (n == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) continue;  // readiness went stale
            Store(why, FromWsaError(error));
            return -1;
        }
        if (n == 0 && capacity > 0) Store(why, SocketError::Closed);
        return n;
    }
}

int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why) {
    Store(why, SocketError::Other);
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
    if (n == 0) {
        Store(why, SocketError::Closed);
        return -1;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return 0;
    Store(why, FromWsaError(error));
    return -1;
}

// The socket is non-blocking (connected and accepted sockets stay so), so a send
// takes what fits and says WSAEWOULDBLOCK for the rest.
bool WriteWhatFits(NativeSocket handle, const char* bytes, std::int32_t count, std::int32_t* sent,
                   SocketError* why) {
    const SOCKET s = ToSocket(handle);
    while (*sent < count) {
        const int n = ::send(s, bytes + *sent, count - *sent, 0);
        if (n > 0) {
            *sent += n;
            continue;
        }
        const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
        if (error == WSAEWOULDBLOCK) return true;
        Store(why, error == 0 ? SocketError::Other : FromWsaError(error));
        return false;
    }
    return true;
}

// select, with the fail set too: a connection that failed is reported there.
int WaitWritableSlice(NativeSocket handle, std::int64_t sliceUs) {
    const SOCKET s = ToSocket(handle);
    fd_set writeSet;
    fd_set failSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&failSet);
    FD_SET(s, &writeSet);
    FD_SET(s, &failSet);
    const std::int64_t us = sliceUs < 0 ? 0 : sliceUs;
    timeval slice{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    const int result = ::select(0, nullptr, &writeSet, &failSet, &slice);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

int WaitWritable(const NativeSocket* handles, std::size_t count, bool* writable, std::int32_t timeoutMs) {
    if (count > 64 || count > FD_SETSIZE) return -1;
    fd_set writeSet;
    fd_set failSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&failSet);
    for (std::size_t i = 0; i < count; ++i) {
        writable[i] = false;
        FD_SET(ToSocket(handles[i]), &writeSet);
        FD_SET(ToSocket(handles[i]), &failSet);
    }
    if (count == 0) {
        if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
    }
    const std::int32_t wait = timeoutMs < 0 ? 0 : timeoutMs;
    timeval limit{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
    const int result = ::select(0, nullptr, &writeSet, &failSet, &limit);
    if (result == SOCKET_ERROR) return -1;
    int found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const SOCKET s = ToSocket(handles[i]);
        writable[i] = FD_ISSET(s, &writeSet) || FD_ISSET(s, &failSet);
        if (writable[i]) ++found;
    }
    return found;
}

int NoDelay(const SocketHandle& socket) {
    BOOL value = FALSE;
    int length = sizeof value;
    if (::getsockopt(ToSocket(socket.Native()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value),
                     &length) == SOCKET_ERROR) {
        return -1;
    }
    return value ? 1 : 0;
}

WakeSignal::WakeSignal() {
    // One UDP socket bound to the loopback address and connected to itself: a
    // datagram sent to it makes it readable. readEnd and writeEnd are the same handle.
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in self = MakeAddress(htonl(INADDR_LOOPBACK), 0);
    int length = sizeof self;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) == SOCKET_ERROR ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) == SOCKET_ERROR ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) == SOCKET_ERROR ||
        !SetNonBlocking(s, true)) {
        ::closesocket(s);
        return;
    }
    readEnd = static_cast<NativeSocket>(s);
    writeEnd = readEnd;
}

WakeSignal::~WakeSignal() {
    if (readEnd != INVALID_NATIVE_SOCKET) ::closesocket(ToSocket(readEnd));
}

void WakeSignal::Signal() {
    if (writeEnd == INVALID_NATIVE_SOCKET) return;
    const char byte = 1;
    // A full buffer means the handle is readable already.
    (void)::send(ToSocket(writeEnd), &byte, 1, 0);
}

void WakeSignal::Drain() {
    if (readEnd == INVALID_NATIVE_SOCKET) return;
    char bytes[64];
    while (::recv(ToSocket(readEnd), bytes, sizeof bytes, 0) > 0) {
    }
}

InputState WaitInput(const SocketHandle& socket, const WakeSignal& wake, std::int32_t timeoutMs) {
    // Winsock does not wake a wait when the socket is shut down here: the wait runs
    // in slices that look at the shutdown mark.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const int sliceMs = static_cast<int>(WAIT_SLICE_US / 1000);
    for (;;) {
        if (socket.IsShutDown()) return InputState::Ended;
        int waitMs = sliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return InputState::TimedOut;
            if (left < waitMs) waitMs = static_cast<int>(left);
        }
        WSAPOLLFD entries[2] = {};
        entries[0].fd = ToSocket(socket.Native());
        entries[0].events = POLLRDNORM;
        entries[1].fd = ToSocket(wake.Handle());
        entries[1].events = POLLRDNORM;
        const int result = ::WSAPoll(entries, 2, waitMs);
        if (result == SOCKET_ERROR) return InputState::Failed;
        if (result == 0) continue;
        if (entries[1].revents != 0) return InputState::Woken;
        // A graceful close shows as POLLHUP (beside POLLRDNORM while bytes remain).
        if (entries[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return InputState::Ended;
        return InputState::Data;
    }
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

}  // namespace canwire::internal::platform
