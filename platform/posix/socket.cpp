// POSIX sockets for the transport (Linux: TCP_USER_TIMEOUT, TCP_NOTSENT_LOWAT and
// SIOCOUTQ are Linux's): poll() for every wait (select's fd_set cannot
// hold descriptors of 1024 and above), TCP_NODELAY on every connection, writes
// that never block in the kernel (MSG_DONTWAIT, and a poll for room that
// platform/send.cpp runs in short slices, so a shutdown or the total bound ends
// them), MSG_NOSIGNAL on every send, and shutdown before the close so that
// blocked calls on other threads wake up. The wake-up signal is a non-blocking
// socket pair.
// Threading: see platform/socket.h; nothing here keeps state beyond a SocketHandle.
#include "platform/socket.h"
#include "platform/socket_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace canwire::internal::platform {

namespace {

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

bool SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// Small writes leave at once; a failure only leaves Nagle's algorithm on.
void SetNoDelay(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// poll over `entries`, restarted after a signal; the result of poll otherwise.
int PollEntries(pollfd* entries, std::size_t count, std::int32_t timeoutMs) {
    for (;;) {
        const int result = ::poll(entries, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
        if (result < 0 && errno == EINTR) continue;
        return result;
    }
}

// The reason an errno stands for.
SocketError FromErrno(int error) {
    switch (error) {
        case 0: return SocketError::None;
        case ECONNREFUSED: return SocketError::Refused;
        case ECONNRESET:
        case EPIPE: return SocketError::Reset;
        case ETIMEDOUT: return SocketError::Dead;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return SocketError::Unreachable;
        default: return SocketError::Other;
    }
}

// The error a failed connection holds (SO_ERROR, which reading clears).
SocketError PendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SocketError::Other;
    return FromErrno(error);
}

int SetIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : 1;
}

int GetIntOption(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

}  // namespace

SocketHandle::~SocketHandle() {
    if (native != INVALID_NATIVE_SOCKET) ::close(native);
}

void SocketHandle::Shutdown() {
    if (shutDown.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes accept (EINVAL), recv (0), send (EPIPE) and, on Linux, a connect in progress.
    ::shutdown(native, SHUT_RDWR);
}

void SocketHandle::ShutdownSend() {
    if (sendShutDown.exchange(true, std::memory_order_acq_rel)) return;
    // The end of stream follows the bytes already queued; a write waiting for room
    // is woken and fails (EPIPE).
    ::shutdown(native, SHUT_WR);
}

void SocketHandle::Abort() {
    const bool first = !shutDown.exchange(true, std::memory_order_acq_rel);
    // With a zero linger time the close resets the connection and drops what the
    // kernel still holds; the close follows as soon as the last user lets go (the
    // owners drop their references right after giving a connection up). The
    // shutdown wakes every call blocked in the socket meanwhile.
    const linger immediate{1, 0};
    (void)::setsockopt(native, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    if (first) ::shutdown(native, SHUT_RDWR);
}

SharedSocket CreateTcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    SetNoDelay(fd);
    return std::make_shared<SocketHandle>(fd);
}

SocketError BeginConnect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    if (socket.IsShutDown()) return SocketError::Other;
    const int fd = socket.Native();
    const sockaddr_in target = MakeAddress(address, port);
    if (!SetBlocking(fd, false)) return SocketError::Other;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return SocketError::None;
    if (errno == EINPROGRESS || errno == EINTR) return SocketError::None;
    return FromErrno(errno);
}

int PollConnected(const NativeSocket* handles, std::size_t count, bool* done, SocketError* why,
                  std::int32_t timeoutMs) {
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = pollfd{handles[i], POLLOUT, 0};
        done[i] = false;
        why[i] = SocketError::None;
    }
    const int result = PollEntries(entries.data(), count, timeoutMs);
    if (result <= 0) return result < 0 ? -1 : 0;
    int finished = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].revents == 0) continue;
        done[i] = true;
        ++finished;
        why[i] = (entries[i].revents & POLLNVAL) ? SocketError::Other : PendingError(entries[i].fd);
        // A shut-down socket reports POLLHUP with no error of its own.
        if (why[i] == SocketError::None && (entries[i].revents & (POLLHUP | POLLERR))) why[i] = SocketError::Other;
    }
    return finished;
}

int FinishConnect(const SocketHandle& socket) {
    if (socket.IsShutDown()) return 1;
    return SetBlocking(socket.Native(), true) ? 0 : 1;
}

int SetLinkOptions(const SocketHandle& socket, const LinkTiming& timing) {
    const int fd = socket.Native();
    int refused = 0;
    // Data left unacknowledged this long ends the connection with ETIMEDOUT, however
    // far the retransmission back-off has gone; it also bounds keep-alive probing.
    if (SetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, timing.linkTimeoutMs < 0 ? 0 : timing.linkTimeoutMs) != 0) {
        refused |= LINK_OPTION_TIMEOUT;
    }
    if (SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0 ||
        SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(timing.keepAliveIdleMs)) != 0 ||
        SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(timing.keepAliveIntervalMs)) != 0) {
        refused |= LINK_OPTION_KEEPALIVE;
    }
    if (SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, timing.keepAliveCount < 1 ? 1 : timing.keepAliveCount) != 0) {
        refused |= LINK_OPTION_KEEPALIVE_COUNT;
    }
    // Writes wait once this many bytes are queued but not yet sent; what is in
    // flight is bounded by the congestion window, so the kernel holds about the
    // bytes of 100 ms of a fast bus, not the hundreds of KB an auto-tuned buffer takes.
    if (SetIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, SEND_QUEUE_BYTES) != 0) refused |= LINK_OPTION_SEND_QUEUE;
    return refused;
}

LinkOptionsRead ReadLinkOptions(const SocketHandle& socket) {
    const int fd = socket.Native();
    LinkOptionsRead read;
    read.linkTimeoutMs = GetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    const int keepAlive = GetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    read.keepAlive = keepAlive < 0 ? -1 : (keepAlive != 0 ? 1 : 0);
    const int idle = GetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval = GetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    read.keepAliveIdleMs = idle < 0 ? -1 : idle * 1000;
    read.keepAliveIntervalMs = interval < 0 ? -1 : interval * 1000;
    read.keepAliveCount = GetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    read.sendQueueBytes = GetIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT);
    return read;
}

std::int32_t UnacknowledgedBytes(const SocketHandle& socket) {
    // SIOCOUTQ on TCP: bytes written minus bytes acknowledged; still readable after
    // the OS gave the connection up, until the handle is closed or disconnected.
    int queued = 0;
    if (::ioctl(socket.Native(), SIOCOUTQ, &queued) != 0) return -1;
    return queued < 0 ? 0 : queued;
}

int SetKeepAlive(const SocketHandle& socket) {
    const int fd = socket.Native();
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1) return 1;
    const int idleSeconds = 10;
    const int intervalSeconds = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == -1) return 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == -1) return 1;
    return 0;
}

int SetAbortiveClose(const SocketHandle& socket) {
    const linger immediate{1, 0};
    return ::setsockopt(socket.Native(), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate) == -1 ? 1 : 0;
}

int Bind(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    const int fd = socket.Native();
    // Lets a restarted server bind its port while connections it closed linger in
    // TIME_WAIT; Linux still refuses a port that has an active listener.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) return 1;
    const sockaddr_in local = MakeAddress(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == -1 ? 1 : 0;
}

int Listen(const SocketHandle& socket, std::int32_t backlog) {
    return ::listen(socket.Native(), backlog) == -1 ? 1 : 0;
}

int Accept(const SocketHandle& socket, SharedSocket* accepted, std::uint32_t* peerAddress,
           std::uint16_t* peerPort) {
    for (;;) {
        if (socket.IsShutDown()) return 1;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(socket.Native(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        auto owner = std::make_shared<SocketHandle>(fd);
        if (socket.IsShutDown()) return 1;  // owner closes the late arrival
        SetNoDelay(fd);
        *accepted = std::move(owner);
        *peerAddress = peer.sin_addr.s_addr;
        *peerPort = ntohs(peer.sin_port);
        return 0;
    }
}

int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why) {
    for (;;) {
        if (socket.IsShutDown()) {
            Store(why, SocketError::Other);
            return -1;
        }
        const ssize_t n = ::recv(socket.Native(), buffer, static_cast<size_t>(Clamp(capacity)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && capacity > 0) Store(why, socket.IsShutDown() ? SocketError::Other : SocketError::Closed);
        if (n < 0) Store(why, FromErrno(errno));
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why) {
    for (;;) {
        if (socket.IsShutDown()) {
            Store(why, SocketError::Other);
            return -1;
        }
        const ssize_t n = ::recv(socket.Native(), buffer, static_cast<size_t>(Clamp(capacity)), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            Store(why, SocketError::Closed);
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        Store(why, FromErrno(errno));
        return -1;
    }
}

bool WriteWhatFits(NativeSocket handle, const char* bytes, std::int32_t count, std::int32_t* sent,
                   SocketError* why) {
    while (*sent < count) {
        const ssize_t n =
            ::send(handle, bytes + *sent, static_cast<size_t>(count - *sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<std::int32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        Store(why, n < 0 ? FromErrno(errno) : SocketError::Other);
        return false;
    }
    return true;
}

int WaitWritableSlice(NativeSocket handle, std::int64_t sliceUs) {
    pollfd entry{handle, POLLOUT, 0};
    const std::int64_t sliceMs = sliceUs <= 0 ? 0 : (sliceUs + 999) / 1000;
    const int result = PollEntries(&entry, 1, static_cast<std::int32_t>(sliceMs));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int WaitWritable(const NativeSocket* handles, std::size_t count, bool* writable, std::int32_t timeoutMs) {
    if (count > 64) return -1;
    pollfd entries[64];
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = pollfd{handles[i], POLLOUT, 0};
        writable[i] = false;
    }
    const int result = PollEntries(entries, count, timeoutMs);
    if (result <= 0) return result < 0 ? -1 : 0;
    int found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        writable[i] = entries[i].revents != 0;
        if (writable[i]) ++found;
    }
    return found;
}

int NoDelay(const SocketHandle& socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket.Native(), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value != 0 ? 1 : 0;
}

WakeSignal::WakeSignal() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
    readEnd = ends[0];
    writeEnd = ends[1];
}

WakeSignal::~WakeSignal() {
    if (readEnd != INVALID_NATIVE_SOCKET) ::close(readEnd);
    if (writeEnd != INVALID_NATIVE_SOCKET) ::close(writeEnd);
}

void WakeSignal::Signal() {
    if (writeEnd == INVALID_NATIVE_SOCKET) return;
    const char byte = 1;
    // A full pair (EAGAIN) is readable already; nothing else can fail here.
    for (;;) {
        const ssize_t n = ::send(writeEnd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void WakeSignal::Drain() {
    if (readEnd == INVALID_NATIVE_SOCKET) return;
    char bytes[64];
    for (;;) {
        const ssize_t n = ::recv(readEnd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

InputState WaitInput(const SocketHandle& socket, const WakeSignal& wake, std::int32_t timeoutMs) {
    if (socket.IsShutDown()) return InputState::Ended;
    pollfd entries[2] = {pollfd{socket.Native(), POLLIN | POLLRDHUP, 0}, pollfd{wake.Handle(), POLLIN, 0}};
    const int result = PollEntries(entries, 2, timeoutMs);
    if (result < 0) return InputState::Failed;
    if (result == 0) return InputState::TimedOut;
    if (entries[1].revents != 0) return InputState::Woken;
    if (entries[0].revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return InputState::Ended;
    return InputState::Data;
}

std::uint16_t LocalPort(const SocketHandle& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.Native(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.sin_family != AF_INET) return 0;
    return ntohs(local.sin_port);
}

std::uint32_t ParseIPv4(const char* text) {
    if (text == nullptr) return IPV4_NONE;
    return ::inet_addr(text);
}

void FormatIPv4(std::uint32_t address, char* out, std::size_t size) {
    if (size == 0) return;
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &value, text, sizeof text) == nullptr) text[0] = '\0';
    std::snprintf(out, size, "%s", text);
}

}  // namespace canwire::internal::platform
