// Recorder of a simulated-device connection: raw reads, packets, frames, heartbeats.
// Threading: see sim_recorder.h; `mutex` guards everything, `stream` is only used
// with `mutex` held.
#include "tools/simdevice/sim_recorder.h"

#include <algorithm>
#include <memory>

#include "protocol/big_endian.h"
#include "protocol/can_codec.h"
#include "protocol/packet.h"

namespace canwire::sim {

Recorder::Recorder() : stream(std::make_unique<internal::PeerStream>("library")) {}

// Compares with the highest id so far, not the previous one, so a late frame never lowers the
// mark. Ids 0 2 1 give one jump, one missing and one repeat: the late 1 is not taken off `missing`
// again.
void CountFrame(SequenceTally& tally, std::uint32_t id) {
    // The first frame sets the starting point whatever its id, so a sequence that begins at 7
    // counts no jump and nothing missing.
    if (tally.frames == 0) {
        tally.firstId = id;
        tally.highestId = id;
    } else if (id <= tally.highestId) {
        ++tally.repeats;
    } else {
        // The + 1 cannot wrap: this branch is reached only with id above highestId, which is then
        // below the 32-bit maximum.
        if (id > tally.highestId + 1) {
            ++tally.jumps;
            tally.missing += id - tally.highestId - 1;
        }
        tally.highestId = id;
    }
    ++tally.frames;
}

// Holds the mutex for the whole read, so accessors and waits see its bytes, packets and tallies
// together, never half counted.
void Recorder::OnRead(TimePoint at, const std::uint8_t* data, std::size_t length, Bytes* canPackets) {
    if (data == nullptr || length == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (keepRecords) reads.push_back(RawRead{at, Bytes(data, data + length)});
    byteCount += length;
    stream->Append(data, length);
    // A read of up to 64 KiB can complete more packets than one extraction takes.
    while (stream->ExtractPackets(scratch) > 0) {
        for (const internal::Packet& packet : scratch) {
            ++packetCount;
            // Summed so that StrayByteCount can subtract the bytes that ended up in valid packets.
            packetBytes += packet.size;
            if (packet.Type() == internal::PT_HEARTBEAT) {
                ++heartbeatCount;
                if (keepRecords) heartbeats.push_back(at);
            }
            // The size test protects the fixed offsets read below, up to byte 23. A shorter PT_CAN
            // packet still counts as a packet, but not as a frame.
            const bool isFrame = packet.Type() == internal::PT_CAN && packet.size >= internal::CAN_PACKET_SIZE;
            if (isFrame) {
                const std::uint8_t* p = packet.Data();
                ++frameCount;
                CountFrame(tallies[p[14]], internal::LoadBe32(p + 8));
                if (canPackets != nullptr) canPackets->insert(canPackets->end(), p, p + packet.size);
            }
            // Counting, tallies and `canPackets` must stay above this line, since they go on with
            // the records turned off.
            if (!keepRecords) continue;
            ReceivedPacket received{at, Bytes(packet.Data(), packet.Data() + packet.size)};
            if (isFrame) {
                const std::uint8_t* p = packet.Data();
                ReceivedFrame frame;
                frame.at = at;
                frame.timestamp = internal::LoadBe32(p + 4);
                frame.id = internal::LoadBe32(p + 8);
                frame.flags = internal::LoadBe16(p + 12);
                frame.channel = p[14];
                frame.length = p[15];
                std::copy(p + 16, p + 24, frame.data.begin());
                std::uint32_t channel = 0;
                // The decoded channel is dropped; `frame.channel` keeps the raw packet byte.
                internal::DecodeCanPacket(p, frame.frame, channel);
                // Copied here, before `received` is moved into `packets` below.
                frame.packet = received.bytes;
                frames.push_back(std::move(frame));
            }
            packets.push_back(std::move(received));
        }
    }
    // Notified even when no packet was completed, because WaitForBytes may be satisfied by the
    // bytes alone.
    changed.notify_all();
}

void Recorder::OnClosed(TimePoint at, bool byPeer) {
    std::lock_guard<std::mutex> lock(mutex);
    // The first report wins: a later one changes neither the time nor which side closed.
    if (closed) return;
    closed = true;
    closedByPeer = byPeer;
    closedAt = at;
    changed.notify_all();
}

std::vector<RawRead> Recorder::Reads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
}
std::vector<ReceivedPacket> Recorder::Packets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
}
std::vector<ReceivedFrame> Recorder::Frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}
std::vector<TimePoint> Recorder::Heartbeats() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heartbeats;
}
std::size_t Recorder::ByteCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return byteCount;
}
std::size_t Recorder::PacketCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return packetCount;
}
std::size_t Recorder::StrayByteCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    // Bytes still held by the stream may yet become a packet, so they are not stray. Example: 30
    // bytes read, one 24-byte packet and 2 bytes held leave 4 stray.
    return byteCount - packetBytes - static_cast<std::size_t>(stream->Count());
}
std::size_t Recorder::FrameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frameCount;
}
SequenceTally Recorder::Tally(std::uint8_t channel) const {
    std::lock_guard<std::mutex> lock(mutex);
    return tallies[channel];
}
std::size_t Recorder::HeartbeatCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heartbeatCount;
}
bool Recorder::Closed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}
bool Recorder::ClosedByPeer() const {
    // Also false while the connection is still open, so check Closed() first.
    std::lock_guard<std::mutex> lock(mutex);
    return closedByPeer;
}
TimePoint Recorder::ClosedAt() const {
    std::lock_guard<std::mutex> lock(mutex);
    return closedAt;
}

// `done` runs with the mutex held, so it must read the fields directly; calling a public accessor
// would lock the same mutex twice. A condition that already holds returns true at once, even with
// a zero timeout.
bool Recorder::WaitUntil(Millis timeout, const std::function<bool()>& done) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
}

// `count` is a total since construction or the last Clear, not a number of further bytes; the
// waits for frames, heartbeats and packets work the same way.
bool Recorder::WaitForBytes(std::size_t count, Millis timeout) const {
    return WaitUntil(timeout, [&] { return byteCount >= count; });
}
bool Recorder::WaitForFrames(std::size_t count, Millis timeout) const {
    return WaitUntil(timeout, [&] { return frameCount >= count; });
}
bool Recorder::WaitForHeartbeats(std::size_t count, Millis timeout) const {
    return WaitUntil(timeout, [&] { return heartbeatCount >= count; });
}
bool Recorder::WaitForPackets(std::size_t count, Millis timeout) const {
    return WaitUntil(timeout, [&] { return packetCount >= count; });
}
bool Recorder::WaitForClosed(Millis timeout) const {
    return WaitUntil(timeout, [&] { return closed; });
}

// Leaves the closed state and the keepRecords setting as they are.
void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    reads.clear();
    packets.clear();
    frames.clear();
    heartbeats.clear();
    byteCount = 0;
    packetCount = 0;
    packetBytes = 0;
    frameCount = 0;
    heartbeatCount = 0;
    tallies.fill(SequenceTally{});
    // Has to be replaced along with the zeroed counts: bytes still held from before would make
    // StrayByteCount subtract more than byteCount and wrap around.
    stream = std::make_unique<internal::PeerStream>("library");
}

// After a spell with records off, the lists are shorter than the counts, so a count is no index
// into them.
void Recorder::SetKeepRecords(bool keep) {
    std::lock_guard<std::mutex> lock(mutex);
    keepRecords = keep;
}

}  // namespace canwire::sim
