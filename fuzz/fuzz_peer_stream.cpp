// libFuzzer target: PeerStream alone, checked against a plain reference that keeps
// the held bytes in a flat vector and applies the same cutting rules. Any
// difference in the packets cut or the bytes held, or an invalid packet coming
// out, is a finding. A connection end starts a new stream, as the device does, and
// empties the reference.
// Cost: the reference and the packet list keep their storage across inputs, and
// a stream holds at most a few KB, so an input costs what its bytes do. The ring
// filled to its mebibyte capacity is left to the unit tests: each fill moved a
// mebibyte, tens of typical inputs' worth, and fills came to dominate the runs.
// Threading: one fuzzing thread.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/checksum.h"
#include "protocol/packet.h"
#include "protocol/peer_stream.h"

namespace canwire::internal::fuzz {
namespace {

// The cutting rules over a flat byte vector, the obvious way. Bytes before `front`
// are gone; they are erased only once they are most of the vector, so cutting a
// packet costs its own length, not the length of everything held.
class Reference {
public:
    void Clear() {
        held.clear();
        front = 0;
    }
    void Append(const std::uint8_t* p, std::size_t n) {
        const std::size_t room = static_cast<std::size_t>(STREAM_CAPACITY) - Count();
        held.insert(held.end(), p, p + (n < room ? n : room));
    }
    // Cuts up to MAX_PACKETS_PER_CALL packets, as ExtractPackets does, and returns
    // where they start in Data() and how long they are. Valid until the next call.
    struct Cut {
        std::size_t at;
        std::size_t size;
    };
    const std::vector<Cut>& Extract() {
        Compact();
        cuts.clear();
        std::size_t at = front;
        while (cuts.size() < MAX_PACKETS_PER_CALL) {
            if (at == held.size()) break;
            const void* sync = std::memchr(held.data() + at, PACKET_SYNC, held.size() - at);
            at = sync != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - held.data()) : held.size();
            const std::size_t left = held.size() - at;
            if (left < PACKET_HEADER_SIZE) break;
            const std::uint8_t* h = held.data() + at;
            if (IsValidPacketType(h[1])) {
                const std::size_t total = PACKET_HEADER_SIZE + h[3];
                if (left < total) break;
                if (Checksum(h, static_cast<std::int32_t>(total), 2) == h[2]) {
                    cuts.push_back({at, total});
                    at += total;
                    continue;
                }
            }
            ++at;
        }
        front = at;
        return cuts;
    }
    const std::uint8_t* Data() const { return held.data(); }
    std::size_t Count() const { return held.size() - front; }

private:
    void Compact() {
        if (front < 4096 || front * 2 < held.size()) return;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(front));
        front = 0;
    }

    std::vector<std::uint8_t> held;
    std::size_t front = 0;
    std::vector<Cut> cuts;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

// The peer bits of a read repeat it, so that more than MAX_PACKETS_PER_CALL packets
// can wait in the stream: 4 reads of 1024 bytes of markers hold 1024 of them.
constexpr std::size_t kRepeats[PEER_KEYS] = {1, 1, 1, 1, 1, 1, 2, 4};

// The stream of the current connection and the reference it must match. A
// connection's end starts a new stream, as the device does.
class Harness {
public:
    void NewConnection() {
        stream.emplace("192.168.0.178:4001");
        reference.Clear();
    }
    void Append(const std::uint8_t* p, std::size_t n) {
        stream->Append(p, n);
        reference.Append(p, n);
    }
    void ExtractAndCompare() {
        const std::size_t got = stream->ExtractPackets(list);
        const auto& expected = reference.Extract();
        Check(got == list.size() && got == expected.size());
        for (std::size_t i = 0; i < got; ++i) {
            const Packet& p = list[i];
            Check(p.size == expected[i].size && std::memcmp(p.Data(), reference.Data() + expected[i].at, p.size) == 0);
            Check(p.size == PACKET_HEADER_SIZE + p.PayloadLength() && IsValidPacketType(p.Type()));
            Check(Checksum(p.Data(), p.size, 2) == p.bytes[2]);
        }
        Check(stream->Count() == reference.Count());
        Check(stream->StorageBytes() <= STREAM_CAPACITY && stream->StorageBytes() >= stream->Count());
    }

private:
    std::optional<PeerStream> stream;
    Reference reference;
    std::vector<Packet> list;
};

}  // namespace
}  // namespace canwire::internal::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace canwire::internal::fuzz;
    static Harness harness;
    harness.NewConnection();
    InputReader reader(data, size);
    Record record;
    while (reader.Next(record)) {
        if (record.kind == RecordKind::Read) {
            for (std::size_t n = 0; n < kRepeats[record.peer]; ++n) harness.Append(record.data, record.length);
        } else if (record.kind == RecordKind::End) {
            harness.NewConnection();
        }
        harness.ExtractAndCompare();  // after an action too: it picks up what a cap left
    }
    return 0;
}
