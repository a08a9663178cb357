// Helpers for the transport tests: loopback peers built on TcpSocket, a thread-safe
// collector for received bytes, and process resource counts; bounded waits come
// from tests/support.
// Threading: Inbox is filled on a service's receive thread and read by the test
// thread under its own mutex; everything else runs on the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/service.h"
#include "net/tcp_socket.h"
#include "tests/support/bounded_wait.h"

namespace canwire::nettest {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
constexpr const char* LOOPBACK = "127.0.0.1";

using testsupport::Eventually;
Millis Since(Clock::time_point start);

// Open descriptors and threads of this process (/proc/self on Linux); -1 where
// they cannot be counted (two such counts compare equal; the loop tests skip).
int OpenDescriptorCount();
int ThreadCount();

// A listening socket on 127.0.0.1. Port 0 picks a free port; Port() reads it back.
struct Listener {
    TcpSocket socket;
    bool Open(std::uint16_t port = 0, std::int32_t backlog = 16);
    std::uint16_t Port() const { return socket.LocalPort(); }
    // Accepts one connection if one arrives within `timeout`.
    bool AcceptWithin(TcpSocket& out, Millis timeout);
    void Close() { socket.Close(); }
};

// A connected socket to 127.0.0.1:port, or a cleared record.
TcpSocket ConnectTo(std::uint16_t port);
// Reads until `count` bytes have arrived, the peer closes, or `timeout` passes.
std::string ReadBytes(TcpSocket& socket, std::size_t count, Millis timeout);
// True when the peer's end of `socket` is closed within `timeout` (bytes still in
// flight are read and dropped on the way).
bool SeesEndOfStream(TcpSocket& socket, Millis timeout);

// Collects the bytes a service delivers, per peer key.
class Inbox {
public:
    ReceiveCallback Callback();
    std::string BytesFor(const std::string& key);
    std::size_t KeyCount();
    // Waits until the bytes under `key` are at least `wanted` long.
    bool WaitFor(const std::string& key, std::size_t wanted, Millis timeout);

private:
    std::mutex mutex;  // guards `bytes`; leaf lock
    std::condition_variable changed;
    std::map<std::string, std::string> bytes;
};

std::string KeyOf(const char* address, std::uint16_t port);

}  // namespace canwire::nettest
