// Helpers for the end-to-end tests: they drive the library only through the VCI_
// exports of the shared object and play the device with the simulated device.
// Threading: test thread only, except where a helper says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "canwire/canwire.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/free_port.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/simulator.h"

namespace canwire::internal::e2e {

using namespace std::chrono_literals;
using sim::Bytes;
using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t TYPE_2CH = CANWIRE_DEVICE_TYPE_2CH;  // 36
constexpr std::uint32_t TYPE_4CH = CANWIRE_DEVICE_TYPE_4CH;  // 47
constexpr const char* LOOPBACK = "127.0.0.1";
// The client's pause before the attempt that follows a failed one or a connection
// that lasted less than this (docs/connections.md).
constexpr Millis RETRY_PAUSE{1000};

// Opens a device on construction and closes it on destruction (unless Close was
// called), so that a failing test never leaves a connected device behind.
class OpenDevice {
public:
    OpenDevice(std::uint32_t type, std::uint32_t index);
    ~OpenDevice();
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    std::uint32_t Close();  // VCI_CloseDevice's result; later calls return 0
    std::uint32_t type;
    std::uint32_t index;
    std::uint32_t opened;   // VCI_OpenDevice's result

private:
    bool closed = false;
};

// The simulated device program's engine (sim::Simulator) in the listening role on
// loopback, running on a thread of its own from construction to destruction.
class ListeningSimulator {
public:
    explicit ListeningSimulator(const sim::SimOptions& options = {});
    ~ListeningSimulator();  // stops it and joins its thread
    ListeningSimulator(const ListeningSimulator&) = delete;
    ListeningSimulator& operator=(const ListeningSimulator&) = delete;

    bool Started() const { return started; }
    std::uint16_t Port() const { return simulator.Port(); }
    // Whether it holds exactly `connections` open connections within `bound`.
    bool HoldsWithin(std::size_t connections, Millis bound) const;

private:
    std::atomic<bool> stop{false};
    sim::Simulator simulator;
    bool started = false;
    std::thread runner;
};

// Reference helpers. SetU32 passes a 4-byte variable (ports read its first two).
std::uint32_t SetU32(const OpenDevice& device, std::uint32_t reference, std::uint32_t value);
std::uint32_t SetText(const OpenDevice& device, std::uint32_t reference, const std::string& text);
// The 4-byte value a get writes; `ok` receives the export's result.
std::uint32_t GetU32(const OpenDevice& device, std::uint32_t reference, std::uint32_t* ok = nullptr);

// Client mode towards address:port (work mode left at its default, 0).
void ConfigureClient(const OpenDevice& device, const std::string& address, std::uint16_t port);

// Free ports and bounded waits are the helpers every suite shares (tests/support).
using testsupport::Eventually;
using testsupport::PickFreePort;

// Server mode on a freshly picked port, then VCI_StartCAN(channel). A start that
// fails (the rare case of the port being taken in between) is undone with
// VCI_ResetCAN and retried on another port. Returns the port, or 0.
std::uint16_t StartServer(const OpenDevice& device, std::uint32_t channel);

// VCI_Receive with a wait, repeated until `count` frames have been taken from the
// channel or `timeout` passed. Returns what was taken, oldest first.
std::vector<CanFrame> ReceiveFrames(const OpenDevice& device, std::uint32_t channel, std::size_t count,
                                    Millis timeout);

// The 80 bytes VCI_ReadBoardInfo writes; `ok` receives the export's result.
Bytes ReadBoardInfoBytes(const OpenDevice& device, std::uint32_t* ok = nullptr);
// The record expected for the given state, built field by field from its layout.
Bytes ExpectedBoardInfo(std::uint8_t channelCount, const Bytes& serial, const std::string& peer,
                        std::uint16_t workMode, bool hasPeer);

// Bytes of a record, for byte-exact comparisons.
template <typename T>
Bytes RecordBytes(const T& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return Bytes(p, p + sizeof(T));
}

// Hex text of bytes ("01 AB"), for readable failure messages.
std::string Hex(const Bytes& bytes);

// Teardown timing: VCI_ResetCAN on each of `channels` in order (the last started
// one disconnects), or VCI_CloseDevice, each of which must return 1, all within
// `bound`. The failure names the call and the milliseconds it took.
::testing::AssertionResult ResetsWithin(const OpenDevice& device, const std::vector<std::uint32_t>& channels,
                                        Millis bound);
::testing::AssertionResult ClosesWithin(OpenDevice& device, Millis bound);

}  // namespace canwire::internal::e2e
