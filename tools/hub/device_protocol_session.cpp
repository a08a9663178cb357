// DeviceProtocolSession (see device_protocol_session.h).
// Threading: see device_protocol_session.h.
#include "tools/hub/device_protocol_session.h"

#include <algorithm>

#include "protocol/can_codec.h"

namespace canwire::hub {

DeviceProtocolSession::DeviceProtocolSession(const internal::TcpSocket& socket_, std::uint32_t number_,
                                             std::int32_t linkTimeoutMs_, std::function<void()> wake_)
    : HubClient(socket_, Protocol::Device, number_, linkTimeoutMs_, std::move(wake_)),
      stream(std::string(socket_.ip) + ":" + std::to_string(socket_.port)) {}

bool DeviceProtocolSession::Wants(const HubItem& item) const { return item.kind == ItemKind::Packet; }

void DeviceProtocolSession::Encode(const HubItem& item, std::string& out) {
    if (item.kind != ItemKind::Packet) return;
    out.append(reinterpret_cast<const char*>(item.bytes), item.size);
    if (item.IsCan()) CountOut();
}

void DeviceProtocolSession::OnBytes(const char* data, int length, HubRouter& router) {
    if (length <= 0) return;
    stream.Append(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
    while (stream.ExtractViews(views) > 0) {
        frames.clear();
        for (const internal::PacketView& packet : views) {
            if (packet.Type() == internal::PT_HEARTBEAT) {
                ++heartbeats;
                continue;
            }
            // Frames only, whole, and no error events: a host has no bus of its own
            // whose errors the others could see.
            if (packet.Type() != internal::PT_CAN || packet.PayloadLength() < internal::CAN_PAYLOAD_SIZE ||
                internal::IsErrorPacket(packet.Data())) {
                ++skipped;
                continue;
            }
            // The device gets a 24-byte packet: a longer payload is cut to the frame
            // (checksum made right for it), as nobody reads past it.
            frames.emplace_back();
            if (packet.PayloadLength() == internal::CAN_PAYLOAD_SIZE) {
                std::copy(packet.Data(), packet.Data() + internal::CAN_PACKET_SIZE, frames.back().begin());
            } else {
                internal::BuildPacket(internal::PT_CAN, packet.Payload(), internal::CAN_PAYLOAD_SIZE, frames.back().data());
            }
            CountIn();
        }
        router.FromClient(*this, frames.data(), frames.size());
    }
}

}  // namespace canwire::hub
