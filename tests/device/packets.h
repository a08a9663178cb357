// Packet builders for device tests: wire bytes of every packet type.
// Threading: test thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "canwire/canwire.h"
#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "protocol/packet.h"
#include "protocol/report_codec.h"

namespace canwire::internal::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pkt(std::uint8_t type, const Bytes& payload) {
    // Sized for the whole payload plus header, then cut to the length BuildPacket returns, so the
    // result carries no unused tail.
    Bytes out(payload.size() + PACKET_HEADER_SIZE);
    out.resize(BuildPacket(type, payload.data(), payload.size(), out.data()));
    return out;
}

// The frame always has one data byte, and its other fields stay zero. The encoder writes the
// header too, so Pkt is not needed here.
inline Bytes CanPkt(std::uint32_t channel, std::uint32_t id, std::uint8_t firstByte = 0, std::uint32_t timestamp = 0) {
    CanFrame frame{};
    frame.id = id;
    frame.length = 1;
    frame.data[0] = firstByte;
    Bytes out(CAN_PACKET_SIZE);
    EncodeCanPacketAt(channel, frame, timestamp, out.data());
    return out;
}

inline Bytes ErrPkt(std::uint32_t channel, std::uint8_t kind, std::uint8_t detail, std::uint8_t length = 8) {
    // An error event takes up the same number of bytes as a CAN packet.
    Bytes out(CAN_PACKET_SIZE);
    EncodeErrorPacket(channel, kind, detail, 0x7F, 0x80, length, out.data());
    return out;
}

inline Bytes ReportPkt(std::uint32_t dword0) {
    DeviceReport report{};
    report.dword0 = dword0;
    Bytes payload(REPORT_PAYLOAD_SIZE);
    EncodeReport(report, payload.data());
    // EncodeReport fills in the payload alone, so Pkt has to put the header in front.
    return Pkt(PT_REPORT, payload);
}

// Packets follow each other in list order with nothing between them, as one read may bring them.
inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace canwire::internal::testing
