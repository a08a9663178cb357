// Session: one opened and started device for the canwire tool, through the
// exported functions only. Opening sets the references for the chosen mode and
// starts the channels (which connects, or listens in server mode); the destructor
// resets the channels and closes the device, so that every early return cleans up.
// Threading: main thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "tools/common/device_options.h"

namespace canwire::cli {

class Session {
public:
    explicit Session(const DeviceOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the device and starts every channel of the options. False with a
    // message when the device cannot be reached (client mode) or the port cannot
    // be listened on (server mode).
    bool Start(std::string& error);

    // Server mode: waits until at least `count` devices are connected, the wait
    // runs out or `stop` is set. True when they are there.
    bool WaitForPeers(std::uint32_t count, std::int64_t timeoutMs, const std::atomic<bool>& stop) const;
    std::uint32_t PeerCount() const;

    std::uint32_t Type() const { return options.type; }
    std::uint32_t Index() const { return options.index; }
    const std::vector<std::uint32_t>& Channels() const { return options.channels; }
    std::string Describe() const;  // "127.0.0.1:4001" or "server port 4001"

    // The host time (µs since 1970) at which a frame received from this device
    // arrived, by the library's mapping of its connection (frame_time.h), however
    // late it was read; `fallbackMicros` for a frame without a stamp (markers too) or
    // whose connection the library no longer keeps. Every printed frame time comes
    // from here. The frames of one poll (one `fallbackMicros`) share one mapping per
    // connection, read once, so that they keep the order of their stamps even while
    // the library refines its mapping.
    std::int64_t FrameHostMicros(const CanFrame& frame, std::int64_t fallbackMicros) const;

private:
    DeviceOptions options;
    bool opened = false;
    std::vector<std::uint32_t> started;
    struct KeptMapping {
        std::uint32_t serial = 0;  // the connection asked for
        bool known = false;        // whether the library had a mapping for it
        ClockSync mapping{};
    };
    mutable std::int64_t mappingsPoll = -1;       // the poll the mappings below were read for
    mutable std::vector<KeptMapping> mappings;
};

}  // namespace canwire::cli
