// Helpers of the fault scenarios: a rig that runs the library in client or server
// mode against the simulated device, a host-side sender of numbered frames, and the
// exact check of what the device's connections received of them.
// Numbered frames: frame n is an extended frame with id n and data bytes n
// big-endian, then four zeros. A host that numbers its frames and sends again
// what VCI_Transmit did not report sent lets the device tell loss (a jump in the
// ids), duplication (an id again) and a torn packet (stray bytes) apart.
// Threading: test thread, except NumberedSender, which one host thread may own.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tools/simdevice/sim_connection.h"
#include "tools/simdevice/sim_listener.h"

namespace canwire::internal::e2e {

// Frames the library puts in one write: a VCI_Transmit of more is cut into writes of
// this many, so a write that fails part-way can have put at most this many on the
// wire without their being reported sent.
constexpr std::uint32_t FRAMES_PER_WRITE = 60;

enum class Mode { Client, Server };
const char* ModeName(Mode mode);  // "Client" / "Server"
std::string ModeParamName(const ::testing::TestParamInfo<Mode>& info);

CanFrame NumberedFrame(std::uint32_t n);

// Host side: numbered frames on one channel, each call starting at the first frame
// not yet reported sent.
class NumberedSender {
public:
    // The first frame sent is number `first`.
    NumberedSender(std::uint32_t type, std::uint32_t index, std::uint32_t channel, std::uint32_t first = 0);
    // One VCI_Transmit of `count` frames; returns its result.
    std::uint32_t Send(std::uint32_t count);
    // Frames reported sent so far (counted from `first`), and the number of the next.
    std::uint32_t Reported() const { return next - first; }
    std::uint32_t Next() const { return next; }

private:
    const std::uint32_t type;
    const std::uint32_t index;
    const std::uint32_t channel;
    const std::uint32_t first;
    std::uint32_t next;
    std::vector<CanFrame> frames;
};

// The library in one mode against the simulated device. Client mode: a listener the
// library connects to, every accepted connection starting with the behaviour.
// Server mode: the library listens, and Link connects devices with the behaviour.
class Rig {
public:
    explicit Rig(Mode mode, std::uint32_t type = TYPE_4CH, std::uint32_t index = 0);
    ~Rig();  // closes the library's device first, then the device side

    // Starts the library on `channels` with the device side ready.
    ::testing::AssertionResult Start(const std::vector<std::uint32_t>& channels,
                                     const sim::Behaviour& behaviour = {});
    // Connection `n` (0, 1, ...). Client mode: the library's n-th connection, once it
    // is made. Server mode: the n-th device; asking for the next one connects it
    // (from `localPort` when not 0), retrying until the time-out, and returns it
    // once the library counts one peer more than before. Null on time-out.
    std::shared_ptr<sim::DeviceConnection> Link(std::size_t n, Millis timeout = Millis(5000),
                                                std::uint16_t localPort = 0);
    std::vector<std::shared_ptr<sim::DeviceConnection>> Links() const;
    // Every connection so far and the library's device.
    void CloseAll();

    const Mode mode;
    OpenDevice device;
    sim::DeviceListener listener;  // client mode
    std::uint16_t serverPort = 0;  // server mode
    sim::Behaviour behaviour;

private:
    std::vector<std::shared_ptr<sim::DeviceConnection>> connected;  // server mode
};

// Waits until the last connection holding frames of `channel` has frame number
// `reported - 1` (or `reported` is 0), then checks exactly what the connections,
// in order, received of the channel's numbered frames against `reported` frames
// reported sent:
//  - each connection: no stray byte, and consecutive numbers (no repeat, no jump);
//  - the first starts at 0, the last ends at reported - 1, each one starts where
//    the one before ended, or at most FRAMES_PER_WRITE - 1 frames before that
//    (the whole frames of the one write that failed as the library ended that
//    connection, which the host then sent again), and then only if the library
//    ended that connection (the device saw the close first).
// So every frame reported sent arrived, none twice on one connection, none torn.
// With `lostAllowed` (the frames the library counted lost with connections it
// gave up), that many frames in all may be missing between two connections or at
// the end, never within a connection.
::testing::AssertionResult ReceivedExactly(const std::vector<std::shared_ptr<sim::DeviceConnection>>& links,
                                           std::uint8_t channel, std::uint64_t reported,
                                           Millis wait = Millis(5000), std::uint64_t lostAllowed = 0);

// Time since `start` in milliseconds, for messages.
long long MillisSince(SteadyClock::time_point start);

}  // namespace canwire::internal::e2e
