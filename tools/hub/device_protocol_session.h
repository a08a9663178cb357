// DeviceProtocolSession: a canwire host (C, C++, Python, the CLI, a dissector)
// that connected to the hub as if it were the device. It is sent every packet the
// device sends (heartbeats aside) byte for byte, and the frames the other clients
// send; what it sends is cut into packets as the library cuts a device's bytes
// (noise skipped up to the next valid packet): its frames go on to the device and
// the others, its heartbeats end here, anything else is dropped.
// Threading: as HubClient; the stream is the loop thread's alone.
#pragma once

#include <vector>

#include "protocol/peer_stream.h"
#include "tools/hub/hub_client.h"

namespace canwire::hub {

class DeviceProtocolSession : public HubClient {
public:
    DeviceProtocolSession(const internal::TcpSocket& socket, std::uint32_t number, std::int32_t linkTimeoutMs,
                          std::function<void()> wake);
    ~DeviceProtocolSession() override { StopWriter(); }  // the writer calls Encode

    bool Wants(const HubItem& item) const override;
    void Encode(const HubItem& item, std::string& out) override;
    void OnBytes(const char* data, int length, HubRouter& router) override;

    std::uint64_t Heartbeats() const { return heartbeats; }
    std::uint64_t Skipped() const { return skipped; }  // packets of a type a host does not send

private:
    internal::PeerStream stream;
    std::vector<internal::PacketView> views;
    std::vector<CanPacketBytes> frames;  // one read's, reused
    std::uint64_t heartbeats = 0;
    std::uint64_t skipped = 0;
};

}  // namespace canwire::hub
