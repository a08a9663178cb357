// Host names and listen checks on POSIX (see platform/host_lookup.h): getaddrinfo
// for IPv4 only, and a bind and listen on a socket closed again at once.
// Threading: any thread (getaddrinfo and strerror_r are thread-safe).
#include "platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace canwire::internal::platform {

namespace {

// The GNU strerror_r returns the text, the XSI one fills the buffer and returns 0.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buffer) { return rc == 0 ? buffer : "unknown error"; }

std::string ErrnoText(int code) {
    char buffer[128] = "";
    return StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool ResolveIpv4(const std::string& host, std::string& dotted, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (rc != 0 || found == nullptr) {
        error = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN] = "";
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
        error = ErrnoText(errno);
        return false;
    }
    dotted = text;
    return true;
}

std::string ListenProblem(std::uint16_t port) {
    FdCloser socket{::socket(AF_INET, SOCK_STREAM, 0)};
    if (socket.fd < 0) return ErrnoText(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int yes = 1;
    setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // as the library's listener
    if (bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket.fd, 1) != 0)
        return ErrnoText(errno);
    return "";
}

bool IsAddressInUse(const std::string& reason) { return reason == ErrnoText(EADDRINUSE); }

}  // namespace canwire::internal::platform
