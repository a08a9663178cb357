// FakeService: an IService without a network, for driving a Device in unit tests.
// It records every Send, lets the test decide Start's and Send's results (and how
// much of a write SendTaken reports taken), reports connections as a receive
// thread would, through the receiver the device installed (Opened, Received,
// Closed), can run a step inside Start, and can hold every Send until Stop, as a
// write to a device that reads nothing waits until the stop cuts it short.
// Threading: Send may race with the test thread's calls; `mutex` guards `sent` and
// `stopped` and the open connections. The receive calls come from one thread at a
// time (the test's, or one it started), as from a service's one receive thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"

namespace canwire::internal::testing {

class FakeService : public IService {
public:
    explicit FakeService(FakeService** slot_ = nullptr) : slot(slot_) {}
    ~FakeService() override {
        if (slot && *slot == this) *slot = nullptr;  // the device deleted us
    }
    bool Start() override {
        ++starts;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = false;
        }
        if (duringStart) duringStart();
        return startResult.load();
    }
    // Reports the end of every connection still open, as a service's Stop does.
    bool Stop() override {
        ++stops;
        std::map<ConnectionSlot, std::string> ending;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
            ending.swap(open);
            byKey.clear();
        }
        changed.notify_all();
        for (const auto& [connection, key] : ending) NotifyClosed(connection, key.c_str());
        return true;
    }
    bool Send(const char* data, int length) override {
        std::unique_lock<std::mutex> guard(mutex);
        sent.emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
        if (holdSendsUntilStop) {
            ++heldSends;
            changed.notify_all();
            // A write to a device that reads nothing: only a stop (or the bound) ends it.
            changed.wait_for(guard, std::chrono::seconds(5), [this] { return stopped; });
            return false;
        }
        if (sendFailAfter >= 0 && static_cast<int>(sent.size()) > sendFailAfter) return false;
        return sendResult.load();
    }
    // Records like Send; with takeBytes >= 0 below the length, reports that many
    // bytes taken, as a connection that failed part-way through the write.
    int SendTaken(const char* data, int length) override {
        const bool whole = Send(data, length);
        const int limit = takeBytes.load();
        if (limit >= 0 && limit < length) return limit;
        return whole ? length : 0;
    }
    // Plays the receive thread, per connection, as the TCP services do.
    ConnectionSlot Open(const std::string& peerKey) {
        const ConnectionSlot connection = NotifyOpened(peerKey.c_str());
        std::lock_guard<std::mutex> guard(mutex);
        open[connection] = peerKey;
        return connection;
    }
    void Deliver(ConnectionSlot connection, const std::string& peerKey, const std::vector<std::uint8_t>& bytes) {
        NotifyReceived(connection, peerKey.c_str(), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()));
    }
    void Close(ConnectionSlot connection, const std::string& peerKey) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            open.erase(connection);
        }
        NotifyClosed(connection, peerKey.c_str());
    }
    // The same, naming the connection by its key: bytes go to the connection open
    // under that key, which is opened first when there is none; Close(key) ends it.
    void Deliver(const std::string& peerKey, const std::vector<std::uint8_t>& bytes) {
        ConnectionSlot connection = NO_SLOT;
        {
            std::lock_guard<std::mutex> guard(mutex);
            const auto found = byKey.find(peerKey);
            if (found != byKey.end()) connection = found->second;
        }
        if (connection == NO_SLOT) {
            connection = Open(peerKey);
            std::lock_guard<std::mutex> guard(mutex);
            byKey[peerKey] = connection;
        }
        Deliver(connection, peerKey, bytes);
    }
    void Close(const std::string& peerKey) {
        ConnectionSlot connection = NO_SLOT;
        {
            std::lock_guard<std::mutex> guard(mutex);
            const auto found = byKey.find(peerKey);
            if (found == byKey.end()) return;
            connection = found->second;
            byKey.erase(found);
        }
        Close(connection, peerKey);
    }
    // True once a Send is being held (holdSendsUntilStop).
    bool WaitForHeldSend(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, timeout, [this] { return heldSends > 0; });
    }
    std::vector<std::vector<std::uint8_t>> Sent() {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }

    std::atomic<bool> startResult{true};
    std::atomic<bool> sendResult{true};
    int sendFailAfter = -1;  // >= 0: Sends after this many return false
    std::atomic<int> takeBytes{-1};  // >= 0: what SendTaken reports of a longer write
    std::atomic<bool> holdSendsUntilStop{false};
    std::function<void()> duringStart;  // runs inside Start, as early bytes would arrive
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    FakeService** slot;
    std::mutex mutex;  // guards sent, stopped, heldSends, open and byKey; never held over a receiver call
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> sent;
    bool stopped = true;
    std::map<ConnectionSlot, std::string> open;   // opened and not yet reported closed
    std::map<std::string, ConnectionSlot> byKey;  // those of them opened by Deliver(key)
    int heldSends = 0;
};

// Builds DeviceOptions whose factory makes a FakeService, remembered in `*slot`
// (and the settings it was made from in `*settings`, when given).
inline DeviceOptions FakeOptions(FakeService** slot, ServiceSettings* settings = nullptr,
                                 std::chrono::milliseconds heartbeat = std::chrono::milliseconds(5000)) {
    DeviceOptions options;
    options.heartbeatInterval = heartbeat;
    options.serviceFactory = [slot, settings](const ServiceSettings& s) -> std::unique_ptr<IService> {
        auto service = std::make_unique<FakeService>(slot);
        *slot = service.get();
        if (settings) *settings = s;
        return service;
    };
    return options;
}

}  // namespace canwire::internal::testing
