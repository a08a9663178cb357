// What `canwire bridge` reads and converts: its channel-to-interface pairs
// ("can0=vcan0"), and frames between the library's record and SocketCAN's.
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canwire/canwire.h"
#include "platform/can_socket.h"

namespace canwire::cli {

struct BridgePair {
    std::uint32_t channel = 0;
    std::string interface;  // "vcan0"
};

// Reads the positional words "canN=IFACE": every channel below `channelCount` and
// every interface named once, at least one pair. False with a one-line message.
bool ReadBridgePairs(const std::vector<std::string>& words, std::uint32_t channelCount,
                     std::vector<BridgePair>& pairs, std::string& error);

// --create: the kind named ("vcan" or "vxcan"), and a vxcan's peer: IFACE-peer.
bool ReadCreateKind(const std::string& text, internal::platform::VirtualCanKind& kind, std::string& error);
std::string VxcanPeerName(const std::string& interface);

// A frame the device received, as SocketCAN writes it: identifier and flags, the
// length (a DLC of 9..15 as length 8 with that DLC beside it), only the bytes the
// length covers (none for a remote frame). False for a frame no CAN bus carries:
// an identifier beyond its format (a standard one above 7FF, an extended one above
// 1FFFFFFF) or a length code above 15.
// Example: extended 12345678, length 2, data 11 22 gives can_id 92345678, len 2.
bool DeviceFrameToSocketCan(const CanFrame& frame, internal::platform::CanWireFrame& out);
// A frame read from the interface (not an error frame) as the record VCI_Transmit
// sends: normal send mode, the identifier without flags, a DLC of 9..15 kept.
CanFrame SocketCanToDeviceFrame(const internal::platform::CanWireFrame& frame);
// An error event as the SocketCAN error frame that candump -e shows: the encoding
// of the tool's log lines (ErrorAsLogFrame in cli_format.h).
internal::platform::CanWireFrame ErrorEventToSocketCan(const ErrInfo& info);

}  // namespace canwire::cli
