// libFuzzer target: PeerStream alone, checked against a plain reference that keeps
// the held bytes in a flat vector and applies the same cutting rules. Any
// difference in the packets cut, in what a full ring keeps, or an invalid packet
// coming out, is a finding.
// Threading: one fuzzing thread.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/checksum.h"
#include "protocol/packet.h"
#include "protocol/peer_stream.h"

namespace canwire::fuzz {
namespace {

// The cutting rules over a flat byte vector, the obvious (and slow) way.
class Reference {
public:
    void Append(const std::uint8_t* p, std::size_t n) {
        const std::size_t room = static_cast<std::size_t>(STREAM_CAPACITY) - held.size();
        held.insert(held.end(), p, p + (n < room ? n : room));
    }
    // Cuts up to MAX_PACKETS_PER_CALL packets, as ExtractPackets does.
    std::vector<std::vector<std::uint8_t>> Extract() {
        std::vector<std::vector<std::uint8_t>> out;
        std::size_t front = 0;
        while (out.size() < MAX_PACKETS_PER_CALL) {
            while (front < held.size() && held[front] != PACKET_SYNC) ++front;
            const std::size_t left = held.size() - front;
            if (left < PACKET_HEADER_SIZE) break;
            const std::uint8_t* h = held.data() + front;
            if (IsValidPacketType(h[1])) {
                const std::size_t total = PACKET_HEADER_SIZE + h[3];
                if (left < total) break;
                if (Checksum(h, static_cast<std::int32_t>(total), 2) == h[2]) {
                    out.emplace_back(h, h + total);
                    front += total;
                    continue;
                }
            }
            ++front;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(front));
        return out;
    }
    std::size_t Count() const { return held.size(); }

private:
    std::vector<std::uint8_t> held;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace
}  // namespace canwire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace canwire;
    using namespace canwire::fuzz;
    PeerStream stream("192.168.0.178:4001");
    Reference reference;
    std::vector<Packet> list;
    InputReader reader(data, size);
    Record record;
    while (reader.Next(record)) {
        if (record.isRead) {
            // The peer bits repeat a read, so that the ring can fill up: 1100 reads of
            // 1024 bytes pass STREAM_CAPACITY.
            static constexpr std::size_t kRepeats[PEER_KEYS] = {1, 1, 1, 1, 2, 8, 64, 1100};
            for (std::size_t n = 0; n < kRepeats[record.peer]; ++n) {
                stream.Append(record.data, record.length);
                reference.Append(record.data, record.length);
            }
        }
        const std::size_t got = stream.ExtractPackets(list);
        const auto expected = reference.Extract();
        Check(got == list.size() && got == expected.size());
        for (std::size_t i = 0; i < got; ++i) {
            const Packet& p = list[i];
            Check(p.size == expected[i].size() && std::memcmp(p.Data(), expected[i].data(), p.size) == 0);
            Check(p.size == PACKET_HEADER_SIZE + p.PayloadLength() && IsValidPacketType(p.Type()));
            Check(Checksum(p.Data(), p.size, 2) == p.bytes[2]);
        }
        Check(stream.Count() == reference.Count());
        Check(stream.StorageBytes() <= STREAM_CAPACITY && stream.StorageBytes() >= stream.Count());
    }
    return 0;
}
