// Host names and listen checks on Windows (see platform/host_lookup.h): getaddrinfo
// for IPv4 only, and a bind and listen on a socket closed again at once; each call
// holds Winsock open for its own span (WSAStartup counts its callers).
// Threading: any thread.
#include "platform/host_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <memory>

namespace canwire::internal::platform {

namespace {

std::string SystemText(int code) {
    char buffer[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

class Winsock {
public:
    Winsock() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (started) WSACleanup();
    }
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

private:
    bool started = false;
};

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct SocketCloser {
    SOCKET s;
    ~SocketCloser() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

}  // namespace

bool ResolveIpv4(const std::string& host, std::string& dotted, std::string& error) {
    const Winsock winsock;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (rc != 0 || found == nullptr) {
        error = SystemText(rc != 0 ? rc : WSAHOST_NOT_FOUND);
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        error = SystemText(WSAGetLastError());
        return false;
    }
    dotted = text;
    return true;
}

std::string ListenProblem(std::uint16_t port) {
    const Winsock winsock;
    SocketCloser socket{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (socket.s == INVALID_SOCKET) return SystemText(WSAGetLastError());
    const int on = 1;  // as the library's listener
    setsockopt(socket.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket.s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
        listen(socket.s, 1) == SOCKET_ERROR)
        return SystemText(WSAGetLastError());
    return "";
}

bool IsAddressInUse(const std::string& reason) { return reason == SystemText(WSAEADDRINUSE); }

}  // namespace canwire::internal::platform
