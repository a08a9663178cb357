// Local ports for tests. Threading: see free_port.h.
#include "tests/support/free_port.h"

#include "tools/common/tcp_socket.h"

namespace canwire::internal::testsupport {

// Binding port 0 lets the system choose a number, which is read back before the probe socket
// closes. OnFreePort repeats this for each attempt; a failed pick uses up an attempt without
// calling `bind`.
std::uint16_t PickFreePort() {
    TcpSocket probe;
    if (probe.Create() != 0) return 0;
    std::uint16_t port = 0;
    if (probe.Bind(0, "127.0.0.1") == 0) port = probe.LocalPort();
    probe.Close();
    return port;
}

std::uint16_t OnFreePort(const std::function<bool(std::uint16_t)>& bind, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint16_t port = PickFreePort();
        if (port != 0 && bind(port)) return port;
    }
    return 0;
}

}  // namespace canwire::internal::testsupport
