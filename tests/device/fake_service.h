// FakeService: an IService without a network, for driving a Device in unit tests.
// It records every Send, lets the test decide Start's and Send's results (and how
// much of a write SendTaken reports taken), delivers
// bytes and connection ends as a receive thread would (by key through the callbacks,
// or per connection through the receiver the device installed), can run a step
// inside Start, and can hold every Send until Stop, as a write to a device that
// reads nothing waits until the stop cuts it short.
// Threading: Send may race with the test thread's calls; `mutex` guards `sent` and
// `stopped`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"

namespace canwire::testing {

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
    bool Stop() override {
        ++stops;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
        }
        changed.notify_all();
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
    // Plays the receive thread: hands bytes to the device's OnData by key.
    void Deliver(const std::string& peerKey, const std::vector<std::uint8_t>& bytes) {
        receiveCallback(peerKey.c_str(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    // The connection with that key ended (the by-key path).
    void Close(const std::string& peerKey) { closedCallback(peerKey.c_str()); }
    // The per-connection path, as the TCP services use it.
    ConnectionSlot Open(const std::string& peerKey) { return NotifyOpened(peerKey.c_str()); }
    void Deliver(ConnectionSlot connection, const std::string& peerKey, const std::vector<std::uint8_t>& bytes) {
        NotifyReceived(connection, peerKey.c_str(), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()));
    }
    void Close(ConnectionSlot connection, const std::string& peerKey) { NotifyClosed(connection, peerKey.c_str()); }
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
    std::mutex mutex;  // guards sent, stopped and heldSends
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> sent;
    bool stopped = true;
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

}  // namespace canwire::testing
