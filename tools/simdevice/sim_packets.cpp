// Packet builders of the simulated device, on the protocol library's encoders.
// Threading: pure functions, any thread.
#include "tools/simdevice/sim_packets.h"

#include <algorithm>

#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "protocol/packet.h"
#include "protocol/report_codec.h"

namespace canwire::sim {

Bytes MakePacket(std::uint8_t type, const Bytes& payload) {
    const std::size_t length = std::min(payload.size(), internal::PACKET_MAX_PAYLOAD);
    // Sized for the whole packet up front, because BuildPacket writes through a raw pointer and
    // cannot grow the vector; the resize below then keeps just the size it reports.
    Bytes out(length + internal::PACKET_HEADER_SIZE);
    const std::size_t size = internal::BuildPacket(type, payload.data(), length, out.data());
    out.resize(size);
    return out;
}

Bytes CanPacket(std::uint8_t channel, const CanFrame& frame, std::uint32_t timestamp) {
    Bytes out(internal::CAN_PACKET_SIZE);
    internal::EncodeCanPacketAt(channel, frame, timestamp, out.data());
    return out;
}

Bytes ErrorPacket(const ErrorEvent& event) {
    Bytes out(internal::CAN_PACKET_SIZE);
    internal::EncodeErrorPacket(event.channel, event.kind, event.detail, event.byte3, event.byte4, event.length, out.data());
    return out;
}

Bytes ReportPacket(const DeviceReport& report) {
    Bytes payload(internal::REPORT_PAYLOAD_SIZE);
    internal::EncodeReport(report, payload.data());
    return MakePacket(internal::PT_REPORT, payload);
}

Bytes SerialBytesPacket(const Bytes& serial) { return MakePacket(internal::PT_SERIAL_BYTES, serial); }

Bytes SerialTextPacket(const std::string& text) {
    return MakePacket(internal::PT_SERIAL_TEXT, Bytes(text.begin(), text.end()));
}

Bytes MarkerPacket() { return MakePacket(internal::PT_MARKER, {}); }

// Builds a complete packet first so that the checksum covers the payload bytes, then cuts the
// payload off. With fewer than `length` bytes in `following`, the header would announce that
// smaller count instead.
Bytes HeaderJoining(std::uint8_t type, std::uint8_t length, const Bytes& following) {
    const std::size_t n = std::min<std::size_t>(length, following.size());
    Bytes header = MakePacket(type, Bytes(following.begin(), following.begin() + static_cast<std::ptrdiff_t>(n)));
    header.resize(internal::PACKET_HEADER_SIZE);
    return header;
}

Bytes NoiseBytes(std::size_t count, std::uint32_t seed) {
    Bytes out;
    out.reserve(count);
    // Zero is a fixed point of xorshift: the state would never change and the noise would be all
    // zeros. Seed 0 therefore gives the same bytes as seed 1.
    std::uint32_t state = seed ? seed : 1u;
    while (out.size() < count) {
        // xorshift32: small, deterministic, good enough for noise.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const auto byte = static_cast<std::uint8_t>(state >> 24);
        // A sync byte is skipped and the generator steps on, so the loop counts kept bytes, not
        // steps. Seed 1 steps to 0x00042021, whose top byte 00 comes out first.
        if (byte != internal::PACKET_SYNC) out.push_back(byte);
    }
    return out;
}

CanFrame MakeFrame(std::uint32_t id, const Bytes& data, bool extended, bool remote) {
    CanFrame frame{};
    frame.id = id;
    frame.isExtended = extended ? 1 : 0;
    frame.isRemote = remote ? 1 : 0;
    // Ten data bytes give length 8 and lose the last two; shorter data leaves the rest of the
    // array zero from the initialisation above.
    const std::size_t n = std::min<std::size_t>(data.size(), sizeof(frame.data));
    frame.length = static_cast<std::uint8_t>(n);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), frame.data);
    return frame;
}

}  // namespace canwire::sim
