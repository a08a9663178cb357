// HubItem builders (see hub_item.h). Threading: pure functions, any thread.
#include "tools/hub/hub_item.h"

#include <algorithm>
#include <cstring>

#include "protocol/can_codec.h"

namespace canwire::hub {

namespace {

// What a receiver reads of each type's payload; -1: nothing is sent on.
int UsedPayload(std::uint8_t type) {
    switch (type) {
        case internal::PT_CAN: return static_cast<int>(internal::CAN_PAYLOAD_SIZE);
        case internal::PT_REPORT: return 24;
        case internal::PT_SERIAL_BYTES: return 20;
        case internal::PT_MARKER: return 0;
        case internal::PT_SERIAL_TEXT: return 32;
        default: return -1;  // a heartbeat from the device is read by nobody
    }
}

}  // namespace

bool MakePacketItem(const internal::PacketView& packet, std::int64_t hostMicros, HubItem& item) {
    const int used = UsedPayload(packet.Type());
    if (used < 0) return false;
    if (packet.Type() == internal::PT_CAN && packet.PayloadLength() < internal::CAN_PAYLOAD_SIZE) return false;
    const std::size_t keep = std::min<std::size_t>(packet.PayloadLength(), static_cast<std::size_t>(used));
    item = HubItem{};
    item.hostMicros = hostMicros;
    item.kind = ItemKind::Packet;
    if (keep == packet.PayloadLength()) {
        // Whole as it came (the common case): its checksum is right already.
        std::memcpy(item.bytes, packet.Data(), packet.size);
        item.size = static_cast<std::uint8_t>(packet.size);
    } else {
        item.size = static_cast<std::uint8_t>(internal::BuildPacket(packet.Type(), packet.Payload(), keep, item.bytes));
    }
    if (packet.Type() == internal::PT_CAN) {
        CanFrame frame{};
        std::uint32_t channel = 0;
        internal::DecodeCanPacket(item.bytes, frame, channel);
        item.channel = static_cast<std::uint8_t>(channel);
    }
    return true;
}

HubItem MakeTextItem(const std::string& text, ItemKind kind) {
    HubItem item;
    item.kind = kind;
    const std::size_t n = std::min(text.size(), kItemBytes);
    std::memcpy(item.bytes, text.data(), n);
    item.size = static_cast<std::uint8_t>(n);
    return item;
}

}  // namespace canwire::hub
