// TcpSocket: the TCP/IPv4 socket of the tools and the tests (the simulated device,
// the hub, loopback peers), with the dotted address text and port it was connected
// to, bound to or accepted from; a copyable value record. The library itself does
// not use it: its transport keeps platform handles, and its peer list plain
// PeerRecords.
// Threading: the record has no lock. Its socket reference is read and replaced
// atomically, so Close on one thread may race with Accept, Receive, Send or Connect
// on the same record (or a copy) on others: those calls then fail. `ip` and `port`
// are written only by the calls that make the record what it is (Create, Connect,
// Bind, Accept into it, assignment), on the owner's thread before it shares it;
// Close leaves them as they were, so a copy taken on one thread while another
// closes the record reads no field that is being written.
//
// Ownership: a record and all its copies share one platform::SocketHandle. Close
// (called on the owning record, by convention) shuts the socket down, which makes
// every pending and later call on any copy fail, and drops this record's
// reference; the OS handle number is released when the last copy lets go, so a
// thread still holding a copy can never meet that number reused by another
// socket. Dropping a copy never shuts anything down.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace canwire::internal {

class TcpSocket {
public:
    // Longest address text `ip` holds; longer text is refused, never shortened.
    static constexpr int MAX_IP_TEXT = 31;

    char ip[32] = {};
    std::uint16_t port = 0;

    TcpSocket() = default;
    TcpSocket(const TcpSocket& other);
    TcpSocket& operator=(const TcpSocket& other);
    ~TcpSocket() = default;

    // OS handle number, or -1 when the record holds no socket.
    std::int32_t Handle() const;
    bool IsValid() const;

    int Create();  // clears the record, opens a socket; 0 ok, 1 failure
    // Shuts the socket down and drops this record's reference; `ip` and `port`
    // keep telling where it led. Idempotent.
    void Close();
    // Stores ip/port first, blocking connect, keep-alive on success. 0 / 1.
    // An address text longer than 31 characters, or one that does not parse, fails
    // without any connect; `ip` is then left empty.
    int Connect(const char* address, std::uint16_t port);
    int SetKeepAlive();  // 0 / 1
    // The OS close that ends this socket (when the last copy lets go, with no Close
    // first) will reset the connection rather than end it in order. 0 / 1.
    int SetAbortiveClose();
    // Stores the port first; binds to the address text, or to all interfaces when
    // it is absent or empty; on success `ip` holds the bound address ("0.0.0.0").
    int Bind(std::uint16_t port, const char* address = nullptr);
    int Listen(std::int32_t backlog);  // 0 / 1
    // Blocks for one connection; on success `out` is cleared and then describes it.
    int Accept(TcpSocket& out);
    // Blocking read: byte count > 0, or -1 for an orderly close, an error or a
    // Close on another thread. Never 0.
    int Receive(char* buffer, std::int32_t capacity);
    // Read without waiting: byte count > 0, 0 when nothing is there right now, -1
    // for an orderly close or an error.
    int ReceiveNow(char* buffer, std::int32_t capacity);
    // Writes all bytes, continuing after partial writes, for at most the platform's
    // write bound (5 s in all) and until a shutdown: `count`, or
    // the bytes written before it gave up (then the stream is torn), or -1 when none
    // were. Callers keep writers of one socket apart. Never raises SIGPIPE.
    int Send(const char* bytes, std::int32_t count);
    // Half close: the peer sees an end of stream after the bytes already written;
    // reads go on. A Send waiting for room gives up at once.
    void ShutdownSend();
    // TCP_NODELAY as set on the socket: 1 on, 0 off, -1 none or unreadable.
    int NoDelay() const;
    // The port actually bound (useful after Bind with port 0); 0 if none.
    std::uint16_t LocalPort() const;
    // The shared platform handle (null when none), for an owner that keeps it to
    // call the platform layer without going through the record each time.
    platform::SharedSocket Shared() const;

private:
    void Clear();

    // Read and written only through std::atomic_load/atomic_store/atomic_exchange.
    platform::SharedSocket socket;
};

}  // namespace canwire::internal
