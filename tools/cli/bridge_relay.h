// BridgeRelay: one pair of `canwire bridge`, a device channel and a SocketCAN
// interface joined both ways. Device to interface: every frame the channel
// receives is written to the interface in order, error events as SocketCAN error
// frames, markers counted and not written. Interface to device: every frame that
// another socket sends on the interface is transmitted on the channel; error
// frames and CAN FD frames are counted and not sent; while the link is down the
// frames are dropped and counted. The socket never reads its own writes back, so
// nothing loops.
// Threading: two threads of its own (one each way), started by Start and joined by
// Stop or the destructor; the counters are atomics that any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/can_socket.h"
#include "tools/cli/bridge_frames.h"

namespace canwire::cli {

struct BridgeCounts {
    std::atomic<std::uint64_t> toInterface{0};     // frames written to the interface
    std::atomic<std::uint64_t> errorFrames{0};     // error events written as error frames
    std::atomic<std::uint64_t> markers{0};         // device markers (counted, not written)
    std::atomic<std::uint64_t> notWritten{0};      // device frames the interface did not take
    std::atomic<std::uint64_t> impossible{0};      // device frames no bus carries (bad identifier or length)
    std::atomic<std::uint64_t> toDevice{0};        // frames the device took
    std::atomic<std::uint64_t> dropped{0};         // interface frames the device did not take (link down)
    std::atomic<std::uint64_t> refusedFd{0};       // CAN FD frames read from the interface
    std::atomic<std::uint64_t> refusedErrors{0};   // error frames read from the interface
};

class BridgeRelay {
public:
    // The device (type, index) is open and `pair.channel` started; `socket` is
    // bound to `pair.interface`.
    BridgeRelay(std::uint32_t type, std::uint32_t index, BridgePair pair, std::unique_ptr<internal::platform::CanSocket> socket);
    ~BridgeRelay();
    BridgeRelay(const BridgeRelay&) = delete;
    BridgeRelay& operator=(const BridgeRelay&) = delete;

    void Start();
    // Ends both threads (each notices within one wait of 20 ms) and joins them.
    void Stop();

    const BridgePair& Pair() const { return pair; }
    const BridgeCounts& Counts() const { return counts; }
    // Frames the kernel dropped from the socket's full receive buffer.
    std::uint32_t KernelDrops() const { return kernelDrops.load(); }
    // The interface went away (or its socket failed): the bridge cannot go on.
    bool InterfaceFailed() const { return interfaceFailed.load(); }
    // "can0=vcan0: 10 frames to vcan0 (2 error frames), 12 to the device; dropped: ...".
    std::string Summary() const;

private:
    void DeviceToInterface();
    void InterfaceToDevice();
    void WriteToInterface(const internal::platform::CanWireFrame& frame, std::atomic<std::uint64_t>& counter);

    const std::uint32_t type;
    const std::uint32_t index;
    const BridgePair pair;
    std::unique_ptr<internal::platform::CanSocket> socket;
    BridgeCounts counts;
    std::atomic<std::uint32_t> kernelDrops{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> interfaceFailed{false};
    std::thread fromDevice;
    std::thread toDevice;
};

}  // namespace canwire::cli
