// IPeerList: the devices connected to a service that devices connect to (TcpServer),
// as the host's references count, read and drop them; a service with one
// connection of its own (TcpClient) has no such list and does not implement it.
// Threading: every call from any thread; the implementation guards its list.
#pragma once

#include <cstdint>

namespace canwire::internal {

// One connected device as the list shows it, fixed when it was accepted.
// Example: a device at 192.168.0.7 port 50123 on OS handle 12 is
// {"192.168.0.7", 50123, 12}.
struct PeerRecord {
    char ip[16] = {};          // dotted IPv4 text and its NUL (at most 15 characters)
    std::uint16_t port = 0;    // the device's port, host order
    std::int32_t handle = -1;  // the OS handle number of the connection
};

class IPeerList {
public:
    // Count of the connected devices.
    virtual std::int32_t ClientCount() = 0;
    // Copy of the entry at `index` (acceptance order); false when index >= count.
    virtual bool GetClient(std::uint32_t index, PeerRecord& out) = 0;
    // Closes and removes the first entry with that handle; false when there is none.
    virtual bool RemoveClient(std::int32_t handle) = 0;

protected:
    IPeerList() = default;
    ~IPeerList() = default;  // owned and destroyed as the service it belongs to
};

}  // namespace canwire::internal
