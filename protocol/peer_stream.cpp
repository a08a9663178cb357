// PeerStream: a ring of logical capacity STREAM_CAPACITY whose storage grows on
// demand. Design notes:
// - Storage starts empty and doubles from 256 bytes (relinearised, oldest byte at
//   position 0) whenever an Append needs more room, up to STREAM_CAPACITY. It keeps
//   its high-water size until the stream is freed, so a busy stream does not
//   allocate per read; an idle stream holding an unfinished packet costs at most
//   what its largest backlog needed, typically 256..2048 bytes, and the 259 bytes
//   of `straddling`.
// - Indexes run modulo the storage size; every rule about room (what of a read is
//   dropped) is decided against STREAM_CAPACITY alone, so growing never changes
//   which bytes are kept.
// - Extraction follows the envelope rules: drop bytes up to a sync byte; hold fewer
//   than 4 bytes; drop the sync byte of a header with a bad type at once; wait for
//   L + 4 bytes; drop the sync byte when the checksum fails. Example: AA AA 05 AF 00
//   drops the first AA (type AA is invalid) and yields the marker AA 05 AF 00.
// - A packet is handed out as a view of the storage where it stands. Only a packet
//   that runs past the end of the storage is copied, into `straddling`; one
//   extraction crosses the end at most once (it consumes at most the bytes held,
//   which fit in the storage), so that one copy serves every packet it yields.
//   Example: storage 256, readIndex 250, a 24-byte packet: bytes 250..255 and
//   0..17 are joined in `straddling`; the next packet starts at 18 and is a view.
// Threading: no lock; one reading thread at a time appends and extracts (see
// peer_stream.h).
#include "protocol/peer_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "protocol/checksum.h"

namespace canwire::internal {

namespace {
constexpr std::size_t MIN_STORAGE = 256;
}  // namespace

PeerStream::PeerStream(std::string peerKey_) : peerKey(std::move(peerKey_)) {}

void PeerStream::Append(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0) return;
    // What does not fit in the logical capacity is dropped without notice.
    const std::uint64_t n = std::min<std::uint64_t>(length, capacity - count);
    if (n == 0) return;
    Reserve(count + n);
    const std::uint64_t size = buffer.size();
    const std::uint64_t first = std::min<std::uint64_t>(n, size - writeIndex);
    std::memcpy(buffer.data() + writeIndex, data, static_cast<std::size_t>(first));
    if (first < n) std::memcpy(buffer.data(), data + first, static_cast<std::size_t>(n - first));
    writeIndex = (writeIndex + n) % size;
    count += n;
}

void PeerStream::Reserve(std::uint64_t needed) {
    const std::uint64_t size = buffer.size();
    if (needed <= size) return;
    std::uint64_t grown = std::max<std::uint64_t>(size, MIN_STORAGE);
    while (grown < needed) grown *= 2;
    grown = std::min(grown, capacity);
    std::vector<std::uint8_t> storage(static_cast<std::size_t>(grown));
    if (count != 0) {
        const std::uint64_t first = std::min(count, size - readIndex);
        std::memcpy(storage.data(), buffer.data() + readIndex, static_cast<std::size_t>(first));
        if (first < count) std::memcpy(storage.data() + first, buffer.data(), static_cast<std::size_t>(count - first));
    }
    buffer = std::move(storage);
    readIndex = 0;
    writeIndex = count % grown;
}

std::uint8_t PeerStream::At(std::uint64_t offset) const {
    std::uint64_t at = readIndex + offset;
    if (at >= buffer.size()) at -= buffer.size();
    return buffer[static_cast<std::size_t>(at)];
}

bool PeerStream::Peek(std::size_t n, std::uint8_t* destination) const {
    if (n > count) return false;
    if (n == 0) return true;
    const std::uint64_t size = buffer.size();
    const std::uint64_t first = std::min<std::uint64_t>(n, size - readIndex);
    std::memcpy(destination, buffer.data() + readIndex, static_cast<std::size_t>(first));
    if (first < n) std::memcpy(destination + first, buffer.data(), static_cast<std::size_t>(n - first));
    return true;
}

std::uint64_t PeerStream::Consume(std::uint64_t n) {
    const std::uint64_t m = std::min(n, count);
    if (m == 0) return 0;
    readIndex += m;
    if (readIndex >= buffer.size()) readIndex -= buffer.size();
    count -= m;
    return m;
}

bool PeerStream::ExtractPacket(PacketView& packet) {
    for (;;) {
        // Skip to the next sync byte, a contiguous run of the ring at a time.
        while (count > 0 && buffer[static_cast<std::size_t>(readIndex)] != PACKET_SYNC) {
            const std::uint64_t run = std::min<std::uint64_t>(count, buffer.size() - readIndex);
            const std::uint8_t* start = buffer.data() + readIndex;
            const void* hit = std::memchr(start, PACKET_SYNC, static_cast<std::size_t>(run));
            Consume(hit != nullptr ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - start) : run);
        }
        if (count < PACKET_HEADER_SIZE) return false;  // nothing, or a partial header starting AA

        if (IsValidPacketType(At(1))) {
            const std::size_t total = PACKET_HEADER_SIZE + At(3);  // at most 259
            if (count < total) return false;  // incomplete: keep everything, re-examine later
            const std::uint8_t* bytes = buffer.data() + readIndex;
            if (buffer.size() - readIndex < total) {
                Peek(total, straddling.data());
                bytes = straddling.data();
            }
            if (Checksum(bytes, static_cast<std::int32_t>(total), 2) == bytes[2]) {
                packet.data = bytes;
                packet.size = static_cast<std::uint16_t>(total);
                Consume(total);
                return true;
            }
        }
        // Not the start of a packet: drop its sync byte and search again.
        Consume(1);
    }
}

std::size_t PeerStream::ExtractViews(std::vector<PacketView>& list) {
    list.clear();
    PacketView packet;
    while (list.size() < MAX_PACKETS_PER_CALL && ExtractPacket(packet)) list.push_back(packet);
    return list.size();
}

std::size_t PeerStream::ExtractPackets(std::vector<Packet>& list) {
    list.clear();
    PacketView view;
    while (list.size() < MAX_PACKETS_PER_CALL && ExtractPacket(view)) {
        Packet& packet = list.emplace_back();  // reuses the list's capacity
        std::memcpy(packet.bytes.data(), view.data, view.size);
        packet.size = view.size;
    }
    return list.size();
}

std::uint64_t PeerStream::Count() const {
    return count;
}

std::size_t PeerStream::StorageBytes() const {
    return buffer.size();
}

}  // namespace canwire::internal
