// FakeService: an IService without a network, for driving a Device in unit tests.
// It records every Send, lets the test decide Start's and Send's results, and
// delivers bytes through the installed callback as a receive thread would.
// Threading: Send may race with the test thread's reads; `mutex` guards `sent`.
#pragma once

#include <atomic>
#include <cstdint>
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
        return startResult.load();
    }
    bool Stop() override {
        ++stops;
        return true;
    }
    bool Send(const char* data, int length) override {
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
        if (sendFailAfter >= 0 && static_cast<int>(sent.size()) > sendFailAfter) return false;
        return sendResult.load();
    }
    // Plays the receive thread: hands bytes to the device's OnData.
    void Deliver(const std::string& peerKey, const std::vector<std::uint8_t>& bytes) {
        receiveCallback(peerKey.c_str(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    std::vector<std::vector<std::uint8_t>> Sent() {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }

    std::atomic<bool> startResult{true};
    std::atomic<bool> sendResult{true};
    int sendFailAfter = -1;  // >= 0: Sends after this many return false
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    FakeService** slot;
    std::mutex mutex;  // guards sent
    std::vector<std::vector<std::uint8_t>> sent;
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
