// POSIX sockets for the transport: poll() for every wait (select's fd_set cannot
// hold descriptors of 1024 and above), MSG_NOSIGNAL on every send, and shutdown
// before the close so that blocked calls on other threads wake up.
// Threading: see platform/socket.h; nothing here keeps state beyond a SocketHandle.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace canwire::platform {

namespace {

// A connect waits in slices this long so that it also sees a Shutdown that the
// OS does not report on a connecting socket.
constexpr int CONNECT_SLICE_MS = 50;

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

int Clamp(std::int32_t capacity) { return capacity < 0 ? 0 : capacity; }

// Bounds every blocking write on the socket; a failure only leaves writes unbounded.
void LimitSendTime(int fd) {
    timeval limit{};
    limit.tv_sec = SEND_TIMEOUT_MS / 1000;
    limit.tv_usec = (SEND_TIMEOUT_MS % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

SharedSocket CreateTcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return nullptr;
    LimitSendTime(fd);
    return std::make_shared<SocketHandle>(fd);
}

int Connect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port) {
    if (socket.IsShutDown()) return 1;
    const int fd = socket.Native();
    const sockaddr_in target = MakeAddress(address, port);
    // Non-blocking connect polled in slices, then back to blocking for the caller.
    if (!SetBlocking(fd, false)) return 1;
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        for (;;) {
            if (socket.IsShutDown()) break;
            pollfd entry{fd, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, CONNECT_SLICE_MS);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) result = 0;
            break;
        }
    }
    const bool restored = SetBlocking(fd, true);
    if (result != 0 || !restored || socket.IsShutDown()) return 1;
    return 0;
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
        LimitSendTime(fd);
        *accepted = std::move(owner);
        *peerAddress = peer.sin_addr.s_addr;
        *peerPort = ntohs(peer.sin_port);
        return 0;
    }
}

int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity) {
    for (;;) {
        if (socket.IsShutDown()) return -1;
        const ssize_t n = ::recv(socket.Native(), buffer, static_cast<size_t>(Clamp(capacity)), 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity) {
    for (;;) {
        if (socket.IsShutDown()) return -1;
        const ssize_t n = ::recv(socket.Native(), buffer, static_cast<size_t>(Clamp(capacity)), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

int Send(const SocketHandle& socket, const char* bytes, std::int32_t count) {
    if (count < 0 || socket.IsShutDown()) return -1;
    for (;;) {
        const ssize_t n = ::send(socket.Native(), bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int WaitReadable(const NativeSocket* handles, std::size_t count, bool* readable, std::int32_t timeoutMs) {
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = pollfd{handles[i], POLLIN, 0};
        readable[i] = false;
    }
    int result = 0;
    for (;;) {
        result = ::poll(entries.data(), static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
        if (result < 0 && errno == EINTR) continue;
        break;
    }
    if (result <= 0) return result < 0 ? -1 : 0;
    int found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A descriptor that is not open fails the whole wait, as select does.
        if (entries[i].revents & POLLNVAL) return -1;
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            readable[i] = true;
            ++found;
        }
    }
    return found;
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

}  // namespace canwire::platform
