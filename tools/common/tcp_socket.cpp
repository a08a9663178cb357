// TcpSocket over the platform socket layer. Threading: see tools/common/tcp_socket.h; the
// shared socket reference is only touched through the std::atomic_* overloads for
// shared_ptr, so Close racing with a call on the same record is well defined.
#include "tools/common/tcp_socket.h"

#include <cstring>
#include <memory>

namespace canwire::internal {

namespace {

// Copies `text` into `ip` when it fits (at most 31 characters); false otherwise.
bool StoreIpText(char (&ip)[32], const char* text) {
    // Zeroing first leaves `ip` empty on refusal and supplies the terminator after the copy.
    std::memset(ip, 0, sizeof ip);
    if (text == nullptr) return false;
    std::size_t length = 0;
    while (length < sizeof ip && text[length] != '\0') ++length;
    // The scan above stops at 32, so longer text is never read further than that. A length of 32
    // means no terminator was found within the buffer, and the limit of 31 keeps one byte for it.
    if (length > static_cast<std::size_t>(TcpSocket::MAX_IP_TEXT)) return false;
    std::memcpy(ip, text, length);
    return true;
}

}  // namespace

TcpSocket::TcpSocket(const TcpSocket& other) : port(other.port), socket(other.Shared()) {
    std::memcpy(ip, other.ip, sizeof ip);
}

TcpSocket& TcpSocket::operator=(const TcpSocket& other) {
    // Self-assignment must stop here, since memcpy on the same buffer is undefined.
    if (this == &other) return *this;
    // The socket held before is only let go, not shut down, so other copies of it go on working.
    std::atomic_store(&socket, other.Shared());
    std::memcpy(ip, other.ip, sizeof ip);
    port = other.port;
    return *this;
}

// The callers keep the returned reference in a local for the whole call, so the handle stays alive
// even if Close empties the record meanwhile.
platform::SharedSocket TcpSocket::Shared() const { return std::atomic_load(&socket); }

// Drops the reference without a shutdown, unlike Close; copies keep their connection when this
// record is reused.
void TcpSocket::Clear() {
    std::atomic_store(&socket, platform::SharedSocket{});
    std::memset(ip, 0, sizeof ip);
    port = 0;
}

// The temporary reference ends on return, so the number is dependable only while some record or
// copy still holds the socket.
std::int32_t TcpSocket::Handle() const {
    const platform::SharedSocket shared = Shared();
    return shared ? shared->Native() : -1;
}

bool TcpSocket::IsValid() const { return Handle() != -1; }

int TcpSocket::Create() {
    // Clearing comes before the attempt, so a failed Create leaves the record empty rather than
    // with its earlier socket.
    Clear();
    platform::SharedSocket created = platform::CreateTcpSocket();
    if (!created) return 1;
    std::atomic_store(&socket, std::move(created));
    return 0;
}

void TcpSocket::Close() {
    // The exchange hands the handle to exactly one caller. A second or concurrent Close on this
    // record gets null and does nothing.
    const platform::SharedSocket old = std::atomic_exchange(&socket, platform::SharedSocket{});
    if (old) old->Shutdown();
    // `old` lets go here; the handle number is closed once no copy uses it any more.
}

int TcpSocket::Connect(const char* address, std::uint16_t port_) {
    port = port_;
    // Refuse rather than shorten: a shortened text might still parse, as another address.
    if (!StoreIpText(ip, address)) return 1;
    const std::uint32_t target = platform::ParseIPv4(ip);
    if (target == platform::IPV4_NONE) return 1;
    const platform::SharedSocket shared = Shared();
    // Connect needs a socket from an earlier Create; on an empty record it returns 1. A failure
    // here leaves the address and port stored.
    if (!shared || platform::Connect(*shared, target, port_) != 0) return 1;
    (void)platform::SetKeepAlive(*shared);  // the connection counts even without keep-alive
    return 0;
}

int TcpSocket::SetKeepAlive() {
    const platform::SharedSocket shared = Shared();
    return shared ? platform::SetKeepAlive(*shared) : 1;
}

int TcpSocket::SetAbortiveClose() {
    const platform::SharedSocket shared = Shared();
    return shared ? platform::SetAbortiveClose(*shared) : 1;
}

int TcpSocket::Bind(std::uint16_t port_, const char* address) {
    port = port_;
    std::uint32_t local = 0;  // all interfaces
    if (address != nullptr && address[0] != '\0') {
        // The text goes through a local buffer so that `ip` changes only after the bind has
        // succeeded.
        char text[32] = {};
        if (!StoreIpText(text, address)) return 1;
        local = platform::ParseIPv4(text);
        if (local == platform::IPV4_NONE) return 1;
    }
    const platform::SharedSocket shared = Shared();
    if (!shared || platform::Bind(*shared, local, port_) != 0) return 1;
    platform::FormatIPv4(local, ip, sizeof ip);
    return 0;
}

int TcpSocket::Listen(std::int32_t backlog) {
    const platform::SharedSocket shared = Shared();
    return shared ? platform::Listen(*shared, backlog) : 1;
}

int TcpSocket::Accept(TcpSocket& out) {
    const platform::SharedSocket shared = Shared();
    if (!shared) return 1;
    platform::SharedSocket accepted;
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    // Accepting into locals leaves `out` unchanged on failure. On success its former socket is
    // only released, not shut down.
    if (platform::Accept(*shared, &accepted, &peerAddress, &peerPort) != 0) return 1;
    out.Clear();
    std::atomic_store(&out.socket, std::move(accepted));
    platform::FormatIPv4(peerAddress, out.ip, sizeof out.ip);
    out.port = peerPort;
    return 0;
}

int TcpSocket::Receive(char* buffer, std::int32_t capacity) {
    const platform::SharedSocket shared = Shared();
    if (!shared) return -1;
    const int n = platform::Receive(*shared, buffer, capacity);
    // Folds 0, the end of the stream, into -1, so callers need just one test for a finished
    // connection.
    return n > 0 ? n : -1;
}

int TcpSocket::ReceiveNow(char* buffer, std::int32_t capacity) {
    const platform::SharedSocket shared = Shared();
    if (!shared) return -1;
    // Passed through unfolded, because here 0 means no data yet and the caller should try again
    // later.
    return platform::ReceiveNow(*shared, buffer, capacity);
}

int TcpSocket::Send(const char* bytes, std::int32_t count) {
    const platform::SharedSocket shared = Shared();
    if (!shared) return -1;
    return platform::Send(*shared, bytes, count);
}

void TcpSocket::ShutdownSend() {
    const platform::SharedSocket shared = Shared();
    if (shared) shared->ShutdownSend();
}

int TcpSocket::NoDelay() const {
    const platform::SharedSocket shared = Shared();
    return shared ? platform::NoDelay(*shared) : -1;
}

std::uint16_t TcpSocket::LocalPort() const {
    const platform::SharedSocket shared = Shared();
    return shared ? platform::LocalPort(*shared) : 0;
}

}  // namespace canwire::internal
