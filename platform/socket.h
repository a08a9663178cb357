// The OS socket layer under TcpSocket: one owner class for a TCP/IPv4 socket handle
// and the handful of calls the transport needs, implemented once per OS
// (platform/posix/socket.cpp on poll(), platform/win/socket.cpp on Winsock), with
// the loops that are the same on every OS (the bounded connect, the write path) in
// platform/connect.cpp and platform/send.cpp.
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

namespace canwire::internal::platform {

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
    // Abortive close of a connection the owner gives up: what the kernel still holds
    // to send is discarded and the peer gets a reset, so no byte of this connection
    // reaches it later, after a newer connection's. Marks the socket as Shutdown
    // does and wakes every call blocked in it. The reset leaves when the handle is
    // closed, as soon as its last user lets go.
    void Abort();

private:
    const NativeSocket native;
    std::atomic<bool> shutDown{false};
    std::atomic<bool> sendShutDown{false};
};

using SharedSocket = std::shared_ptr<SocketHandle>;

// How long one Send may take in all before it gives up. Without a bound, a device
// that stops reading would block VCI_Transmit and the heartbeat for ever. The
// library's writes are at most 24,480 bytes (17 batches of 60 packets), so a Send
// that needs this long means the peer has stopped reading, not that it reads slowly.
constexpr int SEND_TIMEOUT_MS = 5000;

// Why a socket call failed, in the terms a host is told (the link status reasons).
enum class SocketError : std::uint8_t {
    None = 0,
    Refused,      // the peer refused the connection
    TimedOut,     // a connect attempt outlasted its bound
    Reset,        // the peer reset the connection
    Unreachable,  // no route to the network or host
    Closed,       // the peer ended the stream in order
    Dead,         // the link left data unacknowledged past the link timeout
    Stalled,      // a write found no room within its bound
    Other
};

// How a connection notices a dead link. linkTimeoutMs bounds how long data may
// stay unacknowledged before the OS gives the connection up (Linux
// TCP_USER_TIMEOUT; Windows TCP_MAXRT, whole seconds rounded up); an idle
// connection is probed after keepAliveIdleMs of silence, every
// keepAliveIntervalMs, and given up after keepAliveCount unanswered probes.
struct LinkTiming {
    std::int32_t linkTimeoutMs = 2500;
    std::int32_t keepAliveIdleMs = 6000;
    std::int32_t keepAliveIntervalMs = 1000;
    std::int32_t keepAliveCount = 3;
};

// Unsent bytes the kernel may hold for one connection before a write waits for
// room (Linux TCP_NOTSENT_LOWAT; Windows: a send buffer of four times this, as it
// counts what is in flight too): about 100 ms of a
// fully loaded 1 Mbit/s bus (about 8,000 frames/s of 24 bytes), so that a frame
// reported as sent is on the wire, not seconds of frames behind it.
constexpr std::int32_t SEND_QUEUE_BYTES = 16 * 1024;

// A new TCP/IPv4 stream socket (close-on-exec where the OS has it, TCP_NODELAY on,
// so that a small write leaves at once instead of waiting for the peer's delayed
// acknowledgement); nullptr on failure.
SharedSocket CreateTcpSocket();

// Blocking connect to an IPv4 address (network byte order) and port (host order).
// Returns 0 when connected, 1 on failure or when the socket is shut down meanwhile.
int Connect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port);
// Non-blocking connect bounded by timeoutMs (and cut short by a Shutdown): 0 when
// connected, 1 otherwise, with the reason in *why when given (TimedOut when the
// bound passed first).
int ConnectWithin(const SocketHandle& socket, std::uint32_t address, std::uint16_t port, std::int32_t timeoutMs,
                  SocketError* why);
// A connect split in two, so that one thread can keep several attempts in flight:
// BeginConnect starts it without waiting (None: under way or made; otherwise why
// it failed at once); PollConnected waits up to timeoutMs for any of `count`
// sockets whose connect is under way and stores, per socket, whether it finished
// (done[i]) and how (why[i], None: connected). Returns how many finished, 0 on
// time-out, -1 on failure of the wait. The caller holds the sockets meanwhile. A socket that finished connected is made
// ready for the blocking calls by FinishConnect (0 / 1).
SocketError BeginConnect(const SocketHandle& socket, std::uint32_t address, std::uint16_t port);
int PollConnected(const NativeSocket* handles, std::size_t count, bool* done, SocketError* why,
                  std::int32_t timeoutMs);
int FinishConnect(const SocketHandle& socket);
// SO_KEEPALIVE on, 10 s of silence before the first probe, 1 s between probes.
// 0 success, 1 failure.
int SetKeepAlive(const SocketHandle& socket);
// The dead-link detection of LinkTiming (keep-alive on with idle, interval and
// count; the link timeout) and the bounded kernel send queue. Returns a bit per
// setting the OS refused (0 when all took): LINK_OPTION_TIMEOUT,
// LINK_OPTION_KEEPALIVE, LINK_OPTION_KEEPALIVE_COUNT, LINK_OPTION_SEND_QUEUE. A
// connection works without any of them, only noticing a dead link later.
constexpr int LINK_OPTION_TIMEOUT = 1;
constexpr int LINK_OPTION_KEEPALIVE = 2;
constexpr int LINK_OPTION_KEEPALIVE_COUNT = 4;
constexpr int LINK_OPTION_SEND_QUEUE = 8;
int SetLinkOptions(const SocketHandle& socket, const LinkTiming& timing);
// The settings as the OS holds them now, for tests and diagnostics; -1 in a field
// the OS cannot report.
struct LinkOptionsRead {
    std::int32_t linkTimeoutMs = -1;
    std::int32_t keepAlive = -1;  // 1 on, 0 off
    std::int32_t keepAliveIdleMs = -1;
    std::int32_t keepAliveIntervalMs = -1;
    std::int32_t keepAliveCount = -1;
    std::int32_t sendQueueBytes = -1;
};
LinkOptionsRead ReadLinkOptions(const SocketHandle& socket);
// Bytes written to the connection that the peer has not acknowledged (sent or not
// yet sent), -1 when the OS cannot tell. Read when a connection is given up: what
// it still held was reported as sent and is lost.
std::int32_t UnacknowledgedBytes(const SocketHandle& socket);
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
// When `why` is given, a -1 stores the reason there (Closed for the orderly close).
int Receive(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why = nullptr);
// Read without waiting: the count, 0 when nothing is there right now, -1 when the
// peer closed, on error or after Shutdown.
int ReceiveNow(const SocketHandle& socket, char* buffer, std::int32_t capacity, SocketError* why = nullptr);
// Writes all `count` bytes, continuing after every partial write, until they are
// written, SEND_TIMEOUT_MS have passed since the call began, the socket is shut
// down (either way) or the connection fails. Returns `count` when every byte
// was written; otherwise the number written before it gave up, or -1 when that is
// none (count 0: returns 0). A result between 0 and `count` means the peer got part
// of the bytes: the stream is torn, and the caller shuts the socket down. The
// caller keeps writers of one socket apart (one Send at a time per socket). Never
// raises SIGPIPE. When `why` is given, a short result stores the reason there
// (Stalled when the bound passed first).
int Send(const SocketHandle& socket, const char* bytes, std::int32_t count, SocketError* why = nullptr);
// Send with its own bound: gives up after timeoutMs (0: tries once without waiting).
int SendWithin(const SocketHandle& socket, const char* bytes, std::int32_t count, std::int32_t timeoutMs,
               SocketError* why = nullptr);
// Writes what the socket takes right now, without waiting: the number of bytes
// written (0 when it has no room; fewer than `count` leaves the stream mid-packet,
// and the caller finishes it with Send before anything else is written), or -1
// when the connection failed or the socket is shut down. Never raises SIGPIPE.
int SendNow(const SocketHandle& socket, const char* bytes, std::int32_t count, SocketError* why = nullptr);
// TCP_NODELAY as the socket has it now: 1 on, 0 off, -1 when it cannot be read.
int NoDelay(const SocketHandle& socket);
// Waits up to timeoutMs until any of `count` handles has room to write (or has
// failed: the write that follows says so); sets writable[i] for those. Returns how
// many, 0 on time-out, -1 on failure. At most 64 handles.
int WaitWritable(const NativeSocket* handles, std::size_t count, bool* writable, std::int32_t timeoutMs);

// Most handles one Poller watches (on Windows one wait takes them all in one call).
constexpr std::size_t MAX_WAIT_HANDLES = 4096;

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

    bool IsValid() const { return readEnd != INVALID_NATIVE_SOCKET; }
    NativeSocket Handle() const { return readEnd; }  // the end a wait watches
    // Makes Handle() readable until the next Drain. Never blocks.
    void Signal();
    // Empties the handle. A Signal after Drain began makes it readable again, so a
    // waiter that looks at the shared state after Drain misses no signal.
    void Drain();

private:
    NativeSocket readEnd = INVALID_NATIVE_SOCKET;
    NativeSocket writeEnd = INVALID_NATIVE_SOCKET;
};
// What a wait for one connection's input found (WaitInput).
enum class InputState : std::uint8_t {
    Data,      // bytes to read, and no end or error behind them yet
    Ended,     // the peer ended the stream, the connection failed or was shut down
               // (bytes may still precede the end: a read takes them first)
    Woken,     // the wake-up signal (the caller drains it)
    TimedOut,  // neither within timeoutMs
    Failed     // the wait itself failed
};
// Waits up to timeoutMs (< 0: no limit) until the socket has input or has ended,
// or `wake` is signalled. Reads nothing.
InputState WaitInput(const SocketHandle& socket, const WakeSignal& wake, std::int32_t timeoutMs);
// Port the socket is bound to (host order), 0 when unbound or on failure.
std::uint16_t LocalPort(const SocketHandle& socket);

// Address text conversions with the classic IPv4 rules: ParseIPv4 is inet_addr
// ("127.0.0.1" and also "127.1" give 7F 00 00 01 in network order; text that
// does not parse gives 0xFFFFFFFF, as does "255.255.255.255"). FormatIPv4
// renders dotted decimal into `out` (at least 16 bytes): 7F 00 00 01 gives "127.0.0.1".
std::uint32_t ParseIPv4(const char* text);
constexpr std::uint32_t IPV4_NONE = 0xFFFFFFFFu;
void FormatIPv4(std::uint32_t address, char* out, std::size_t size);

}  // namespace canwire::internal::platform
