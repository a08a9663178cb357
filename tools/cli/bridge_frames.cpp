// Pairs and frames of `canwire bridge` (see bridge_frames.h).
// Threading: pure functions, any thread.
#include "tools/cli/bridge_frames.h"

#include <algorithm>
#include <cstring>

#include "tools/common/cli_format.h"
#include "tools/common/frame_syntax.h"

namespace canwire::cli {

namespace {

// An interface name as the kernel takes it: 1..15 characters, none of them '/',
// ':', '=', ',' or white space, and not "." or "..".
bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > internal::platform::CAN_INTERFACE_NAME_MAX || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // The casts make bytes from 0x80 up compare as 128 to 255 whether char is signed or not.
        // The two range tests thus refuse control characters, the space, DEL and everything beyond
        // ASCII.
        return c == '/' || c == ':' || c == '=' || c == ',' || static_cast<unsigned char>(c) <= ' ' ||
               static_cast<unsigned char>(c) >= 0x7F;
    });
}

// A DLC has four bits; on classic CAN the codes 9 to 15 all mean 8 data bytes.
constexpr std::uint8_t kLongestDlc = 15;

}  // namespace

// Stops at the first bad word. The pairs are collected in `found` and handed over only at the end,
// so a failure leaves the caller's `pairs` unchanged.
bool ReadBridgePairs(const std::vector<std::string>& words, std::uint32_t channelCount,
                     std::vector<BridgePair>& pairs, std::string& error) {
    std::vector<BridgePair> found;
    for (const std::string& word : words) {
        // Splits at the first '='. A second one stays in the interface part and is refused there:
        // "can0=a=b" fails on the name "a=b".
        const std::size_t equals = word.find('=');
        BridgePair pair;
        if (equals == std::string::npos || !tools::ParseCanInterface(word.substr(0, equals), pair.channel)) {
            error = "'" + word + "' is not a pair canN=IFACE (e.g. can0=vcan0)";
            return false;
        }
        // Empty when nothing follows the '=', which IsInterfaceName refuses.
        pair.interface = word.substr(equals + 1);
        if (!IsInterfaceName(pair.interface)) {
            error = "'" + word + "': '" + pair.interface + "' is not an interface name (1 to 15 characters, no '/', "
                    "':', '=', ',' or spaces)";
            return false;
        }
        if (pair.channel >= channelCount) {
            error = "'" + word + "': channel " + std::to_string(pair.channel) + " does not exist on a device with " +
                    std::to_string(channelCount) + " channels";
            return false;
        }
        // Compares with the pairs accepted so far, so the later word is the one reported: in
        // "can0=vcan0 can1=vcan0" it is the second.
        for (const BridgePair& other : found) {
            if (other.channel == pair.channel) {
                error = "'" + word + "': channel " + std::to_string(pair.channel) + " is paired twice";
                return false;
            }
            if (other.interface == pair.interface) {
                error = "'" + word + "': interface '" + pair.interface + "' is paired twice";
                return false;
            }
        }
        found.push_back(pair);
    }
    if (found.empty()) {
        error = "no pair given: name at least one, canN=IFACE (e.g. can0=vcan0)";
        return false;
    }
    pairs = found;
    return true;
}

// Matches exact lower-case text; `kind` is unchanged on false.
bool ReadCreateKind(const std::string& text, internal::platform::VirtualCanKind& kind, std::string& error) {
    if (text == "vcan") kind = internal::platform::VirtualCanKind::Vcan;
    else if (text == "vxcan") kind = internal::platform::VirtualCanKind::Vxcan;
    else {
        error = "--create: '" + text + "' is neither vcan nor vxcan";
        return false;
    }
    return true;
}

// The length check and the creation of the interface both take the peer's name from here, so the
// name checked is the name used.
std::string VxcanPeerName(const std::string& interface) { return interface + "-peer"; }

bool DeviceFrameToSocketCan(const CanFrame& frame, internal::platform::CanWireFrame& out) {
    const std::uint32_t mask = frame.isExtended ? internal::platform::CAN_ID_EXTENDED_MASK : internal::platform::CAN_ID_STANDARD_MASK;
    // Any identifier bit outside the format's mask refuses the frame: standard 800 has a bit
    // beyond 7FF. `out` is not touched on false.
    if ((frame.id & ~mask) != 0 || frame.length > kLongestDlc) return false;
    out = internal::platform::CanWireFrame{};
    out.canId = frame.id | (frame.isExtended ? internal::platform::CAN_ID_EXTENDED : 0) |
                (frame.isRemote ? internal::platform::CAN_ID_REMOTE : 0);
    out.length = std::min<std::uint8_t>(frame.length, 8);
    // DLC 12 becomes length 8 with len8Dlc 12; for DLC 8 or less, len8Dlc keeps its initial value.
    if (frame.length > 8) out.len8Dlc = frame.length;
    // A remote frame keeps its length, the number of bytes it asks for, but carries no data.
    if (!frame.isRemote) std::memcpy(out.data, frame.data, out.length);
    return true;
}

CanFrame SocketCanToDeviceFrame(const internal::platform::CanWireFrame& frame) {
    CanFrame out{};
    const bool extended = (frame.canId & internal::platform::CAN_ID_EXTENDED) != 0;
    out.isExtended = extended ? 1 : 0;
    out.isRemote = (frame.canId & internal::platform::CAN_ID_REMOTE) != 0 ? 1 : 0;
    // Drops the flag bits: 92345678 has the extended flag set and gives 12345678.
    out.id = frame.canId & (extended ? internal::platform::CAN_ID_EXTENDED_MASK : internal::platform::CAN_ID_STANDARD_MASK);
    const std::uint8_t length = std::min<std::uint8_t>(frame.length, 8);
    // len8Dlc counts only beside length 8 and only from 9 to 15: length 8 with 12 gives 12, length
    // 5 with 12 gives 5, length 8 with 16 gives 8.
    out.length = length == 8 && frame.len8Dlc > 8 && frame.len8Dlc <= kLongestDlc ? frame.len8Dlc : length;
    // Copies `length` bytes, not out.length: that may be a DLC up to 15, while there are at most 8
    // data bytes.
    if (!out.isRemote) std::memcpy(out.data, frame.data, length);
    return out;
}

internal::platform::CanWireFrame ErrorEventToSocketCan(const ErrInfo& info) {
    const CanFrame logged = ErrorAsLogFrame(info);
    internal::platform::CanWireFrame out;
    out.canId = logged.id;  // the error flag and the classes: no format bit on an error frame
    out.length = logged.length;
    // Copies the whole data field whatever the length.
    std::memcpy(out.data, logged.data, sizeof out.data);
    return out;
}

}  // namespace canwire::cli
