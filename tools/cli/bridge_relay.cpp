// BridgeRelay: one channel and one interface joined both ways (see bridge_relay.h).
// Threading: the device-to-interface thread alone receives from the channel and
// writes the socket; the interface-to-device thread alone reads the socket and
// transmits; they share only the atomic counters and flags.
#include "tools/cli/bridge_relay.h"

#include <cstdio>

#include "tools/cli/commands.h"

namespace canwire::cli {

namespace {

// Frames taken from the channel or the socket at once. 256 is 32 ms of a fully
// loaded 1 Mbit/s bus: each pass moves what came meanwhile in one go.
constexpr std::uint32_t kBatch = 256;
// The longest a thread waits before it looks at the stop flag (and, for the
// device side, at the error queue) again.
constexpr std::int32_t kWaitMs = 20;
// How long a write may wait for room in the interface's queue (a real CAN
// controller in bus-off takes nothing): then the frame is counted as not written.
constexpr std::int32_t kWriteWaitMs = 100;

}  // namespace

BridgeRelay::BridgeRelay(std::uint32_t type_, std::uint32_t index_, BridgePair pair_,
                         std::unique_ptr<internal::platform::CanSocket> socket_)
    : type(type_), index(index_), pair(std::move(pair_)), socket(std::move(socket_)) {}

BridgeRelay::~BridgeRelay() { Stop(); }

void BridgeRelay::Start() {
    fromDevice = std::thread([this] { DeviceToInterface(); });
    toDevice = std::thread([this] { InterfaceToDevice(); });
}

void BridgeRelay::Stop() {
    stopping.store(true);
    if (fromDevice.joinable()) fromDevice.join();
    if (toDevice.joinable()) toDevice.join();
}

void BridgeRelay::WriteToInterface(const internal::platform::CanWireFrame& frame, std::atomic<std::uint64_t>& counter) {
    if (socket->Write(frame, kWriteWaitMs)) counter.fetch_add(1);
    else counts.notWritten.fetch_add(1);
}

void BridgeRelay::DeviceToInterface() {
    CanFrame frames[kBatch];
    while (!stopping.load()) {
        // Waiting for one frame returns the moment it is queued; what came with it
        // or meanwhile is then taken without waiting.
        std::uint32_t n = VCI_Receive(type, index, pair.channel, frames, 1, kWaitMs);
        if (n == 1) n += VCI_Receive(type, index, pair.channel, frames + 1, kBatch - 1, 0);
        for (std::uint32_t i = 0; i < n; ++i) {
            if (IsMarker(frames[i])) {
                counts.markers.fetch_add(1);
                continue;
            }
            internal::platform::CanWireFrame out;
            if (!DeviceFrameToSocketCan(frames[i], out)) {
                counts.impossible.fetch_add(1);
                continue;
            }
            WriteToInterface(out, counts.toInterface);
        }
        ErrInfo info{};
        while (VCI_ReadErrInfo(type, index, pair.channel, &info) == 1 && info.errorCode != 0)
            WriteToInterface(ErrorEventToSocketCan(info), counts.errorFrames);
    }
}

void BridgeRelay::InterfaceToDevice() {
    internal::platform::CanRead reads[kBatch];
    CanFrame frames[kBatch];
    bool fdNoted = false;
    while (!stopping.load()) {
        if (!socket->WaitReadable(kWaitMs)) continue;
        const int n = socket->ReadNow(reads, kBatch);
        kernelDrops.store(socket->KernelDrops());
        if (n < 0) {
            interfaceFailed.store(true);
            return;
        }
        std::uint32_t count = 0;
        for (int i = 0; i < n; ++i) {
            const internal::platform::CanRead& read = reads[i];
            if (read.kind == internal::platform::CanReadKind::FdFrame) {
                if (!fdNoted)
                    std::fprintf(stderr, "canwire bridge: %s: CAN FD frames are not sent (the device carries classic "
                                 "CAN only); they are counted\n", pair.interface.c_str());
                fdNoted = true;
                counts.refusedFd.fetch_add(1);
            } else if ((read.frame.canId & internal::platform::CAN_ID_ERROR) != 0) {
                counts.refusedErrors.fetch_add(1);
            } else {
                frames[count++] = SocketCanToDeviceFrame(read.frame);
            }
        }
        if (count == 0) continue;
        const std::uint32_t sent = VCI_Transmit(type, index, pair.channel, frames, count);
        counts.toDevice.fetch_add(sent);
        counts.dropped.fetch_add(count - sent);
    }
}

std::string BridgeRelay::Summary() const {
    auto n = [](const std::atomic<std::uint64_t>& v) { return std::to_string(v.load()); };
    std::string text = "can" + std::to_string(pair.channel) + "=" + pair.interface + ": " + n(counts.toInterface) +
                       " frames to " + pair.interface + " (and " + n(counts.errorFrames) + " error frames, " +
                       n(counts.markers) + " markers not written), " + n(counts.toDevice) + " to the device; dropped " +
                       n(counts.dropped) + " while the link was down, " + n(counts.notWritten) + " not taken by " +
                       pair.interface + ", " + std::to_string(kernelDrops.load()) +
                       " by the kernel (receive buffer full); refused " + n(counts.refusedFd) + " CAN FD, " +
                       n(counts.refusedErrors) + " error frames from " + pair.interface;
    if (counts.impossible.load() != 0) text += ", " + n(counts.impossible) + " device frames no bus carries";
    return text;
}

}  // namespace canwire::cli
