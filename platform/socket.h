// The OS socket layer under TcpSocket: one owner class for a TCP/IPv4 socket handle
// and the handful of calls the transport needs, implemented once per OS
// (platform/posix/socket.cpp on poll(), platform/win/socket.cpp on Winsock).
// Threading: a SocketHandle is shared through std::shared_ptr by every thread that
// uses it; Shutdown may race with any call on the same handle (that is its purpose:
// it wakes them). The free functions keep no state of their own.
//
// Design note: closing a handle while another thread is still inside recv, send,
// accept or connect on it would let the OS hand the same number to a new socket,
// which that thread would then read, write or close. So the number is closed only
// in ~SocketHandle, when the last user lets go; "closing" a socket for its owner
// means Shutdown, which fails every pending and later call on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace canwire::platform {

// Socket handle as the transport stores it (Winsock handles fit in 32 bits).
using NativeSocket = std::int32_t;
constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;

// Owns one OS socket handle and closes it exactly once, in the destructor.
class SocketHandle {
public:
    explicit SocketHandle(NativeSocket native_) : native(native_) {}
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    NativeSocket Native() const { return native; }
    // Shuts the socket down both ways and marks it, so that a call blocked in it
    // on another thread (accept, recv, send, connect) returns with failure and
    // every later call fails. Idempotent; the number stays reserved until the
    // destructor runs.
    void Shutdown();
    bool IsShutDown() const { return shutDown.load(std::memory_order_acquire); }
    // Half close: the peer gets an end of stream after every byte already written,
    // while reads go on until the peer closes its side. Marks the socket so that a
    // Send waiting for room on another thread gives up at once and every later Send
    // fails. Idempotent; Shutdown may follow at any time.
    void ShutdownSend();
    bool IsSendShutDown() const { return sendShutDown.load(std::memory_order_acquire); }

private:
    const NativeSocket native;
    std::atomic<bool> shutDown{false};
    std::atomic<bool> sendShutDown{false};
};

using SharedSocket = std::shared_ptr<SocketHandle>;

// How long one Send may take in all before it gives up. Without a bound, a device
// that stops reading would block VCI_Transmit and the heartbeat for ever. The
// library's writes are at most 23,040 bytes (16 batches of 60 packets), so a Send
// that needs this long means the peer has stopped reading, not that it reads slowly.
constexpr int SEND_TIMEOUT_MS = 5000;

// A new TCP/IPv4 stream socket (close-on-exec where the OS has it, TCP_NODELAY on,
// so that a small write leaves at once instead of waiting for the peer's delayed
// acknowledgement); nullptr on failure.
SharedSocket CreateTcpSocket();

// Blocking connect to an IPv4 address (network byte order) and port (host order).
// Returns 0 when connected, 1 on failure or when the socket is shut down meanwhile.
int Connect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port);
// SO_KEEPALIVE on, 10 s of silence before the first probe, 1 s between probes.
// 0 success, 1 failure.
int SetKeepAlive(const SocketHandle& socket);
// SO_LINGER on with a zero time: when the handle is closed without a Shutdown
// first, the OS resets the connection (RST) instead of ending it in order. Used by
// the simulated device to play a device that resets. 0 success, 1 failure.
int SetAbortiveClose(const SocketHandle& socket);
// Binds to the address (network order; 0 = all interfaces) and port. A socket that
// will listen: on POSIX SO_REUSEADDR is set first, so a restart can bind a port
// whose old connections still linger (an active listener still blocks the port);
// on Windows SO_EXCLUSIVEADDRUSE instead. 0 success, 1 failure.
int Bind(const SocketHandle& socket, std::uint32_t address, std::uint16_t port);
int Listen(const SocketHandle& socket, std::int32_t backlog);  // 0 / 1
// Waits for one connection; on success stores the new socket (TCP_NODELAY on), the
// peer's address (network order) and port (host order) and returns 0; otherwise 1
// (also when the listening socket is shut down meanwhile).
int Accept(const SocketHandle& socket, SharedSocket* accepted, std::uint32_t* peerAddress,
           std::uint16_t* peerPort);
// Blocking read of at most `capacity` bytes: the count, 0 when the peer closed in
// order, -1 on error or after Shutdown.
int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity);
// Read without waiting: the count, 0 when nothing is there right now, -1 when the
// peer closed, on error or after Shutdown.
int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity);
// Writes all `count` bytes, continuing after every partial write, until they are
// written, SEND_TIMEOUT_MS have passed since the call began, the socket is shut
// down (either way) or the connection fails. Returns `count` when every byte
// was written; otherwise the number written before it gave up, or -1 when that is
// none (count 0: returns 0). A result between 0 and `count` means the peer got part
// of the bytes: the stream is torn, and the caller shuts the socket down. The
// caller keeps writers of one socket apart (one Send at a time per socket). Never
// raises SIGPIPE.
int Send(const SocketHandle& socket, const char* bytes, std::int32_t count);
// Writes what the socket takes right now, without waiting: the number of bytes
// written (0 when it has no room; fewer than `count` leaves the stream mid-packet,
// and the caller finishes it with Send before anything else is written), or -1
// when the connection failed or the socket is shut down. Never raises SIGPIPE.
int SendNow(const SocketHandle& socket, const char* bytes, std::int32_t count);
// TCP_NODELAY as the socket has it now: 1 on, 0 off, -1 when it cannot be read.
int NoDelay(const SocketHandle& socket);
// Readiness wait over `count` distinct, valid handles (at most MAX_WAIT_HANDLES).
// Sets readable[i] for each readable handle (data, end of stream or error pending)
// and returns how many are readable, 0 on time-out, -1 on failure. timeoutMs < 0
// waits without limit, 0 polls.
int WaitReadable(const NativeSocket* handles, std::size_t count, bool* readable, std::int32_t timeoutMs);

// Most handles one readiness wait watches.
constexpr std::size_t MAX_WAIT_HANDLES = 4096;

// The readiness wait of a thread that watches many sockets again and again (the
// server's receive thread): the watch list is kept between waits and replaced only
// when it changes, so a wait allocates nothing.
// Threading: one owning thread.
class ReadinessWait {
public:
    ReadinessWait();
    ~ReadinessWait();
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;

    // Replaces the watch list: `count` (at most MAX_WAIT_HANDLES) distinct, valid
    // handles, which the caller keeps open until the next Watch.
    void Watch(const NativeSocket* handles, std::size_t count);
    // Waits until a watched handle is readable (data, end of stream or error
    // pending) or `timeoutMs` passes (< 0: no limit). Returns how many are
    // readable, 0 on time-out or an empty list (after the time-out), -1 on failure.
    int Wait(std::int32_t timeoutMs);
    // After a positive Wait: whether entry `index` of the watch list is readable.
    bool IsReadable(std::size_t index) const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// A handle that a readiness wait watches beside sockets and that any thread can
// make readable: how a thread blocked in a wait is told at once to look again
// (a new peer to watch, a peer removed, a stop).
// Threading: Signal from any thread; Handle and Drain on the waiting thread.
class WakeSignal {
public:
    WakeSignal();  // IsValid() tells whether the OS gave the handles
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    bool IsValid() const;
    NativeSocket Handle() const;  // the end a wait watches
    // Makes Handle() readable until the next Drain. Never blocks.
    void Signal();
    // Empties the handle. A Signal after Drain began makes it readable again, so a
    // waiter that looks at the shared state after Drain misses no signal.
    void Drain();

private:
    NativeSocket readEnd = INVALID_NATIVE_SOCKET;
    NativeSocket writeEnd = INVALID_NATIVE_SOCKET;
};
// Port the socket is bound to (host order), 0 when unbound or on failure.
std::uint16_t LocalPort(const SocketHandle& socket);

// Address text conversions with the classic IPv4 rules: ParseIPv4 is inet_addr
// ("127.0.0.1" and also "127.1" give 7F 00 00 01 in network order; text that
// does not parse gives 0xFFFFFFFF, as does "255.255.255.255"). FormatIPv4
// renders dotted decimal into `out` (at least 16 bytes): 7F 00 00 01 gives "127.0.0.1".
std::uint32_t ParseIPv4(const char* text);
constexpr std::uint32_t IPV4_NONE = 0xFFFFFFFFu;
void FormatIPv4(std::uint32_t address, char* out, std::size_t size);

}  // namespace canwire::platform
