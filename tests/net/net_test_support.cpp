// Transport test helpers. Threading: see net_test_support.h.
#include "tests/net/net_test_support.h"

#include <algorithm>
#include <vector>

#include "net/peer_key.h"
#include "tests/support/input_wait.h"

namespace canwire::internal::nettest {

// Gives transport tests loopback sockets with bounded waits, and two receivers that record what a
// service reports. The socket helpers that take a timeout wait for input first and only then
// accept or receive, so a silent peer costs a test its timeout instead of hanging it. Inbox
// changes its maps under its mutex and then signals its waiting methods, which check the maps
// again. CountingReceiver hands out a slot at each open and holds later calls against it; its
// getters return momentary counts.
Millis Since(Clock::time_point start) { return std::chrono::duration_cast<Millis>(Clock::now() - start); }

bool Listener::Open(std::uint16_t port, std::int32_t backlog) {
    if (socket.Create() != 0) return false;
    // Closing after a failed bind or listen leaves no half-made listener behind.
    if (socket.Bind(port, LOOPBACK) != 0 || socket.Listen(backlog) != 0) {
        socket.Close();
        return false;
    }
    return true;
}

bool Listener::AcceptWithin(TcpSocket& out, Millis timeout) {
    // On a timeout the accept is skipped and `out` stays as it was.
    return testsupport::WaitForInput(socket.Shared(), timeout) && socket.Accept(out) == 0;
}

TcpSocket ConnectTo(std::uint16_t port) {
    TcpSocket socket;
    if (socket.Create() != 0) return socket;
    // Callers tell a failed connect by IsValid() on the returned socket.
    if (socket.Connect(LOOPBACK, port) != 0) socket.Close();
    return socket;
}

std::string ReadBytes(TcpSocket& socket, std::size_t count, Millis timeout) {
    std::string result;
    // One deadline covers all the reads, so a peer that trickles bytes cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    testsupport::InputWait input(socket.Shared());
    std::vector<char> buffer(64 * 1024);
    while (result.size() < count) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0 || !input.Wait(left)) break;
        // Never asks for more than is still missing, so later bytes stay in the socket: for a
        // count of 100000 the first read takes at most 65536, and after a full one the next at
        // most 34464.
        const std::size_t want = std::min(buffer.size(), count - result.size());
        const int n = socket.Receive(buffer.data(), static_cast<std::int32_t>(want));
        if (n < 0) break;
        result.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return result;
}

bool SeesEndOfStream(TcpSocket& socket, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    const platform::SharedSocket watched = socket.Shared();
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0 || !testsupport::WaitForInput(watched, left)) return false;
        char buffer[4096];
        if (socket.Receive(buffer, static_cast<std::int32_t>(sizeof buffer)) < 0) return true;
    }
}

bool AnswersEndOfStream(TcpSocket& device, const std::string& answer, Millis timeout) {
    const bool ended = SeesEndOfStream(device, timeout);
    // The answer is sent only after the end was seen; without it `taken` is false and nothing is
    // written.
    const bool taken = ended && device.Send(answer.data(), static_cast<std::int32_t>(answer.size())) ==
                                    static_cast<int>(answer.size());
    device.Close();
    return taken;
}

// Every connection gets slot 0, since the records here go by peer key alone.
ConnectionSlot Inbox::Opened(const char*) { return 0; }

void Inbox::Received(ConnectionSlot, const char* key, const char* data, int length) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes[key].append(data, static_cast<std::size_t>(length));
        events[key].append(data, static_cast<std::size_t>(length));
    }
    // Signalled after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
}

void Inbox::Closed(ConnectionSlot, const char* key) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The mark goes into `events` only; `bytes` runs on across a reconnection under the same
        // key, as "onetwo".
        events[key].push_back('|');
        ++closed[key];
    }
    changed.notify_all();
}

std::string Inbox::EventsFor(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    // Looks up with find, because operator[] would add an entry for a key that was only asked
    // about.
    auto it = events.find(key);
    return it == events.end() ? std::string() : it->second;
}

std::size_t Inbox::ClosedCount(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = closed.find(key);
    return it == closed.end() ? 0 : it->second;
}

bool Inbox::WaitForClosed(const std::string& key, std::size_t count, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        auto it = closed.find(key);
        // The entry must exist, so even a count of 0 waits until the key's first end.
        return it != closed.end() && it->second >= count;
    });
}

std::string Inbox::BytesFor(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = bytes.find(key);
    return it == bytes.end() ? std::string() : it->second;
}

std::size_t Inbox::KeyCount() {
    std::lock_guard<std::mutex> lock(mutex);
    // Counts keys that had a Received call; one that only opened or closed is not among them.
    return bytes.size();
}

bool Inbox::WaitFor(const std::string& key, std::size_t wanted, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        auto it = bytes.find(key);
        return it != bytes.end() && it->second.size() >= wanted;
    });
}

ConnectionSlot CountingReceiver::Opened(const char* peerKey) {
    std::lock_guard<std::mutex> lock(mutex);
    // Slots count up and are not handed out again after a close, so a late call for an ended
    // connection is noticed even if its key is in use again.
    const ConnectionSlot slot = next++;
    open[slot] = peerKey;
    ++opened;
    return slot;
}

void CountingReceiver::Received(ConnectionSlot slot, const char* peerKey, const char*, int length) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(slot);
    // Adds one violation per call, however many of the conditions fail.
    if (it == open.end() || it->second != peerKey || length <= 0) ++violations;
    byteTotal += static_cast<std::size_t>(length > 0 ? length : 0);
}

void CountingReceiver::Closed(ConnectionSlot slot, const char* peerKey) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(slot);
    if (it == open.end() || it->second != peerKey) {
        // A second close finds its slot erased and lands here; a wrong key also leaves the slot
        // open. Closing slot 0 twice gives two closes and one violation.
        ++violations;
    } else {
        open.erase(it);
    }
    ++closedTotal;
}

std::size_t CountingReceiver::OpenCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return open.size();
}

std::size_t CountingReceiver::OpenedTotal() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
}

std::size_t CountingReceiver::ClosedTotal() {
    std::lock_guard<std::mutex> lock(mutex);
    return closedTotal;
}

std::size_t CountingReceiver::ByteTotal() {
    std::lock_guard<std::mutex> lock(mutex);
    return byteTotal;
}

std::size_t CountingReceiver::Violations() {
    std::lock_guard<std::mutex> lock(mutex);
    return violations;
}

// The characters are copied into the returned string before the temporary key is destroyed.
std::string KeyOf(const char* address, std::uint16_t port) { return MakePeerKey(address, port).data(); }

}  // namespace canwire::internal::nettest
