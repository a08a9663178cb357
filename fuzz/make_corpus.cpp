// Writes the seed corpus for the fuzz targets: valid traffic of every packet type
// in the records of fuzz_input.h, so that fuzzing starts from packets that pass
// the checksum instead of having to find them, and connections that end with a
// packet half sent. Seeds stay small (a few KB in all): every input of a run is
// a mutation of one, and a long input costs every execution it seeds.
// Usage: fuzz_make_corpus <dir>.
// Threading: single-threaded program.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/can_codec.h"
#include "protocol/error_codec.h"
#include "protocol/heartbeat.h"
#include "protocol/packet.h"
#include "protocol/report_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes CanPacket(std::uint32_t channel, std::uint32_t id, std::uint8_t flagsBits, std::uint32_t stamp) {
    CanFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = id;
    frame.sendMode = flagsBits & 0x0F;
    frame.isRemote = (flagsBits >> 5) & 1;
    frame.isExtended = (flagsBits >> 6) & 1;
    frame.length = 8;
    for (unsigned i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(id + i);
    Bytes out(canwire::internal::CAN_PACKET_SIZE);
    canwire::internal::EncodeCanPacketAt(channel, frame, stamp, out.data());
    return out;
}

Bytes ErrorPacket(std::uint32_t channel, std::uint8_t kind, std::uint8_t detail, std::uint8_t length) {
    Bytes out(canwire::internal::CAN_PACKET_SIZE);
    canwire::internal::EncodeErrorPacket(channel, kind, detail, 0x7F, 0x80, length, out.data());
    return out;
}

Bytes Packet(std::uint8_t type, const Bytes& payload) {
    Bytes out(payload.size() + canwire::internal::PACKET_HEADER_SIZE);
    canwire::internal::BuildPacket(type, payload.data(), payload.size(), out.data());
    return out;
}

// Record framing of fuzz_input.h: the stream cut into reads of `chunk` bytes.
Bytes Reads(std::size_t peer, const Bytes& stream, std::size_t chunk) {
    Bytes out;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        out.push_back(static_cast<std::uint8_t>((peer << 3) | (n >> 8)));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

constexpr std::uint8_t kDrain = canwire::internal::fuzz::CONTROL_ACTION | 0;        // fuzz_on_data: drain and compare
constexpr std::uint8_t kResetChannel1 = canwire::internal::fuzz::CONTROL_ACTION | 5;  // fuzz_on_data: reset channel 1
constexpr std::uint8_t kStartChannel1 = canwire::internal::fuzz::CONTROL_ACTION | 9;  // fuzz_on_data: start channel 1

std::uint8_t End(std::size_t peer) { return static_cast<std::uint8_t>(canwire::internal::fuzz::CONTROL_END | peer); }

bool Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, Bytes>> seeds;

    Bytes frames;
    for (std::uint32_t channel = 0; channel < 5; ++channel) {
        Add(frames, CanPacket(channel, 0x100 + channel, 0x00, 0));
        Add(frames, CanPacket(channel, 0x18DAF100 + channel, 0x61, 10 * channel));
    }
    seeds.emplace_back("can_frames", Reads(0, frames, 1024));
    seeds.emplace_back("can_frames_split", Reads(1, frames, 7));

    Bytes errors;
    for (std::uint8_t kind = 0xE1; kind <= 0xE7; ++kind) Add(errors, ErrorPacket(kind & 3, kind, 0x02, 8));
    for (std::uint8_t detail = 1; detail != 0; detail = static_cast<std::uint8_t>(detail << 1))
        Add(errors, ErrorPacket(1, 0xE1, detail, 5));
    Add(errors, ErrorPacket(0, 0xE2, 0, 2));
    Bytes errorSeed = Reads(2, errors, 100);
    errorSeed.push_back(kDrain);
    seeds.emplace_back("errors", errorSeed);

    DeviceReport report{1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes reportPayload(canwire::internal::REPORT_PAYLOAD_SIZE);
    canwire::internal::EncodeReport(report, reportPayload.data());
    const auto heartbeat = canwire::internal::BuildHeartbeat();
    Bytes mixed;
    Add(mixed, Packet(canwire::internal::PT_REPORT, reportPayload));
    Add(mixed, Packet(canwire::internal::PT_SERIAL_BYTES, {0x01, 0xAB, 0x02, 0xCD}));
    Add(mixed, Packet(canwire::internal::PT_SERIAL_TEXT, Bytes{'C', 'W', '-', '4', '7', 0, 'X'}));
    Add(mixed, Packet(canwire::internal::PT_MARKER, {}));
    Add(mixed, Bytes(heartbeat.begin(), heartbeat.end()));
    Add(mixed, Packet(canwire::internal::PT_SERIAL_BYTES, Bytes(25, 0x5A)));
    Bytes twoPeers = Reads(0, mixed, 1024);
    Add(twoPeers, Reads(3, mixed, 13));
    twoPeers.push_back(kDrain);
    seeds.emplace_back("reports_serial_marker_two_peers", twoPeers);

    Bytes noisy = {0x00, 0x13, 0xAA, 0xAA, 0x05, 0xAF, 0x00, 0xAA, 0x01, 0x00, 0xFF};
    for (int i = 0; i < 12; ++i) Add(noisy, CanPacket(0, 0x7FF, 0x00, 1));
    seeds.emplace_back("noise_false_header", Reads(4, noisy, 64));

    // One read of 256 markers: fuzz_peer_stream repeats peer 6's reads 4 times, so
    // 1024 markers wait and one extraction stops at its cap.
    Bytes markers;
    for (int i = 0; i < 256; ++i) Add(markers, Packet(canwire::internal::PT_MARKER, {}));
    seeds.emplace_back("many_markers", Reads(6, markers, 1024));

    // Connections that end with a packet half sent, then send whole packets: the
    // half packet must not join the next connection's bytes. Peers 1 and 2 come by
    // key, peer 5 per connection.
    const Bytes frame = CanPacket(2, 0x123, 0x00, 7);
    Bytes halfThenWhole = Reads(1, Bytes(frame.begin(), frame.begin() + 4), 4);
    halfThenWhole.push_back(End(1));
    Add(halfThenWhole, Reads(1, frame, 24));
    Add(halfThenWhole, Reads(2, Bytes(frame.begin(), frame.begin() + 13), 13));
    halfThenWhole.push_back(End(2));
    Add(halfThenWhole, Reads(2, mixed, 64));
    Add(halfThenWhole, Reads(5, Bytes(frame.begin(), frame.begin() + 20), 20));
    halfThenWhole.push_back(End(5));
    Add(halfThenWhole, Reads(5, frame, 24));
    halfThenWhole.push_back(kDrain);
    seeds.emplace_back("end_mid_packet", halfThenWhole);

    // Serial text cut by an end, a channel reset and restarted between reads.
    const Bytes text = Packet(canwire::internal::PT_SERIAL_TEXT, Bytes{'C', 'W', '-', '9', '9'});
    Bytes textCut = Reads(3, Bytes(text.begin(), text.begin() + 6), 6);
    textCut.push_back(End(3));
    textCut.push_back(kResetChannel1);
    Add(textCut, Reads(3, frames, 48));
    textCut.push_back(kStartChannel1);
    Add(textCut, Reads(0, text, 9));
    textCut.push_back(kDrain);
    seeds.emplace_back("end_mid_serial_text_channel_reset", textCut);

    for (const auto& seed : seeds) {
        if (!Write(dir, seed.first, seed.second)) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), seed.first.c_str());
            return 1;
        }
    }
    return 0;
}
