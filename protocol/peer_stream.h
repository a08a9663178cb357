// PeerStream: one connection's received bytes, from whose front valid packets are
// cut. Bytes that cannot begin a packet are dropped one at a time until a sync byte
// stands at the front. The logical capacity is STREAM_CAPACITY bytes (what does not
// fit of a read is dropped); the storage grows on demand up to it, so a stream that
// holds a few bytes costs a few hundred, not a mebibyte. Packets are cut as views
// into the storage (no copy), or copied into owned Packets for callers that keep
// them.
// Threading: no lock: one thread at a time is the caller, the receive thread of the
// owning device's service or the host thread that reads the connection in its stead
// (the service hands the reading over through a lock, never to two at once); the
// owner frees the stream on that thread when the connection ends, or once the
// service's threads are joined. Views stay valid while they are read because only
// the caller changes the storage, by its next Append or Extract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace canwire::internal {

constexpr std::uint64_t STREAM_CAPACITY = 0x100000;
constexpr std::size_t MAX_PACKETS_PER_CALL = 1000;

class PeerStream {
public:
    explicit PeerStream(std::string peerKey);
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;

    const std::string& PeerKey() const { return peerKey; }

    // Adds the bytes that fit; the rest of the read is dropped. Null or 0: no-op.
    void Append(const std::uint8_t* data, std::size_t length);
    // Empties `list`, then appends at most MAX_PACKETS_PER_CALL valid packets cut
    // from the front, in stream order. Returns the number appended. `list` keeps its
    // capacity between calls, so a reused list allocates nothing.
    // The views point into this stream's storage and stay valid until its next
    // Append, ExtractViews or ExtractPackets, or its destruction.
    std::size_t ExtractViews(std::vector<PacketView>& list);
    // The same packets, each copied into `list` (which the stream never touches again).
    std::size_t ExtractPackets(std::vector<Packet>& list);

    std::uint64_t Count() const;  // bytes held
    // Bytes of ring storage allocated: 0 until the first Append,
    // then a power of two from 256 up to STREAM_CAPACITY. It keeps its largest size
    // until the stream is freed, so a busy stream does not allocate per read.
    std::size_t StorageBytes() const;

private:
    bool ExtractPacket(PacketView& packet);
    std::uint8_t At(std::uint64_t offset) const;  // the held byte `offset` places from the front
    bool Peek(std::size_t n, std::uint8_t* destination) const;
    std::uint64_t Consume(std::uint64_t n);
    void Reserve(std::uint64_t needed);

    std::uint64_t readIndex = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;
    const std::uint64_t capacity = STREAM_CAPACITY;
    std::vector<std::uint8_t> buffer;  // ring storage, grows by doubling up to capacity
    // The one packet of an extraction that runs past the end of `buffer`, made whole.
    std::array<std::uint8_t, PACKET_MAX_SIZE> straddling{};
    const std::string peerKey;
};

}  // namespace canwire::internal
