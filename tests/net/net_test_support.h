// Helpers for the transport tests: loopback peers built on TcpSocket, thread-safe
// receivers of what a service reports (bytes and ends by key; opens, reads and
// ends by slot; a test's own step per read); bounded waits (for a condition, for a
// socket's input) and process resource counts come from tests/support.
// Threading: Inbox and CountingReceiver are filled on a service's receive thread and
// read by the test thread, each under its own mutex; everything else runs on the
// calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/service.h"
#include "net/tcp_client.h"
#include "tools/common/tcp_socket.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/input_wait.h"
#include "tests/support/process_counts.h"

namespace canwire::internal::nettest {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
constexpr const char* LOOPBACK = "127.0.0.1";

using testsupport::Eventually;
Millis Since(Clock::time_point start);

using testsupport::OpenDescriptorCount;
using testsupport::ThreadCount;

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
// Plays a device that answers the library's end of stream with `answer` (what it
// still had queued) and then closes: true when the end came within `timeout` and
// the answer was taken whole. With more bytes than the two ends' buffers hold, the
// answer is taken whole only while the library reads on: once it closes with input
// unread, the connection is reset and the device's write fails. (The caller builds
// the answer beforehand: filling 12 MB takes a sanitizer build longer than a drain.)
bool AnswersEndOfStream(TcpSocket& device, const std::string& answer, Millis timeout);
// More than loopback's largest send and receive buffers together (4 + 6 MB).
constexpr std::size_t BEYOND_BUFFERS = 12u << 20;

// Collects the bytes a service delivers, per peer key, and the ends it reports.
class Inbox : public IConnectionReceiver {
public:
    ConnectionSlot Opened(const char* peerKey) override;
    void Received(ConnectionSlot slot, const char* peerKey, const char* data, int length) override;
    void Closed(ConnectionSlot slot, const char* peerKey) override;
    std::string BytesFor(const std::string& key);
    // The bytes and ends under `key` in the order reported, each end as '|':
    // "one|two" is "one", an end, then "two".
    std::string EventsFor(const std::string& key);
    std::size_t ClosedCount(const std::string& key);
    std::size_t KeyCount();
    // Waits until the bytes under `key` are at least `wanted` long.
    bool WaitFor(const std::string& key, std::size_t wanted, Millis timeout);
    bool WaitForClosed(const std::string& key, std::size_t count, Millis timeout);

private:
    std::mutex mutex;  // guards the maps; leaf lock
    std::condition_variable changed;
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::string> events;
    std::map<std::string, std::size_t> closed;
};

// Runs a test's own step on every read (and, when given, every end), for tests
// that act from the receive thread.
class ReadHook : public IConnectionReceiver {
public:
    using OnRead = std::function<void(const char* peerKey, const char* data, int length)>;
    using OnEnd = std::function<void(const char* peerKey)>;
    explicit ReadHook(OnRead onRead_, OnEnd onEnd_ = {}) : onRead(std::move(onRead_)), onEnd(std::move(onEnd_)) {}
    ConnectionSlot Opened(const char*) override { return 0; }
    void Received(ConnectionSlot, const char* peerKey, const char* data, int length) override {
        onRead(peerKey, data, length);
    }
    void Closed(ConnectionSlot, const char* peerKey) override {
        if (onEnd) onEnd(peerKey);
    }

private:
    const OnRead onRead;
    const OnEnd onEnd;
};

// Counts what a service reports through IConnectionReceiver, and checks the
// order it promises (Opened before Received, Closed once per slot).
class CountingReceiver : public IConnectionReceiver {
public:
    ConnectionSlot Opened(const char* peerKey) override;
    void Received(ConnectionSlot slot, const char* peerKey, const char* data, int length) override;
    void Closed(ConnectionSlot slot, const char* peerKey) override;

    std::size_t OpenCount();    // connections open now
    std::size_t OpenedTotal();
    std::size_t ClosedTotal();
    std::size_t ByteTotal();
    std::size_t Violations();   // calls out of the promised order

private:
    std::mutex mutex;  // guards every field; leaf lock
    std::map<ConnectionSlot, std::string> open;  // slot -> key
    ConnectionSlot next = 0;
    std::size_t opened = 0;
    std::size_t closedTotal = 0;
    std::size_t byteTotal = 0;
    std::size_t violations = 0;
};

std::string KeyOf(const char* address, std::uint16_t port);

// A started client and the device's end of its connection, accepted by a listener
// of the test's. Members end in reverse order: the client stops first.
struct ClientWithDevice {
    Listener listener;
    TcpSocket device;
    std::unique_ptr<TcpClient> client;
    // True when the client started and its connection was accepted within 2 s.
    bool Connect() {
        if (!listener.Open()) return false;
        client = std::make_unique<TcpClient>(LOOPBACK, listener.Port());
        return client->Start() && listener.AcceptWithin(device, Millis(2000));
    }
};

}  // namespace canwire::internal::nettest
