// Recorder: what one simulated-device connection has received from the library,
// with steady-clock arrival times. Every read is kept raw (so a test can check the
// exact bytes and how the library's writes arrived), then cut into valid packets
// with the protocol's own PeerStream; PT_CAN packets are also decoded. A long run
// turns the records off (SetKeepRecords) and keeps only the counts: bytes, packets,
// stray bytes (those in no valid packet, the mark of a torn packet) and, per
// channel, a tally of frames whose ids number them 0, 1, 2, ...
// Threading: OnRead and OnClosed run on the connection's engine loop thread; every
// accessor and wait runs on any thread. All state is guarded by `mutex`, which is
// taken before the PeerStream's own lock and never while calling out.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "canwire/canwire.h"
#include "protocol/peer_stream.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::sim {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

// One chunk returned by one read of the socket.
struct RawRead {
    TimePoint at;
    Bytes bytes;
};

// One valid packet cut from the stream; `at` is the arrival of the read that
// completed it.
struct ReceivedPacket {
    TimePoint at;
    Bytes bytes;  // the whole packet, header included
    std::uint8_t Type() const { return bytes.size() > 1 ? bytes[1] : 0; }
};

// One PT_CAN packet as the library sent it.
struct ReceivedFrame {
    TimePoint at;
    std::uint8_t channel = 0;    // packet byte 14
    std::uint16_t flags = 0;     // packet bytes 12..13, big-endian
    std::uint32_t id = 0;        // packet bytes 8..11
    std::uint32_t timestamp = 0; // packet bytes 4..7
    std::uint8_t length = 0;     // packet byte 15
    std::array<std::uint8_t, 8> data{};
    CanFrame frame{};            // the same packet through DecodeCanPacket
    Bytes packet;                // the 24 wire bytes
};

// Frames of one channel byte, for a sender that numbers its frames by id. Example:
// ids 0 1 2 2 5 give frames 5, repeats 1 (the second 2), jumps 1 (2 to 5), missing
// 2 (3 and 4), first id 0 and highest id 5.
struct SequenceTally {
    std::uint64_t frames = 0;
    std::uint64_t repeats = 0;  // id not above the highest before it: a duplicate or a late frame
    std::uint64_t jumps = 0;    // id more than one above the highest before it
    std::uint64_t missing = 0;  // ids those jumps skipped
    std::uint32_t firstId = 0;    // valid once frames > 0
    std::uint32_t highestId = 0;  // valid once frames > 0
};
// Counts one frame with `id` into `tally`.
void CountFrame(SequenceTally& tally, std::uint32_t id);

class Recorder {
public:
    Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Loop thread: one read of `length` bytes arrived at `at`. When `canPackets` is
    // given, the bytes of every PT_CAN packet this read completed are appended to it.
    void OnRead(TimePoint at, const std::uint8_t* data, std::size_t length, Bytes* canPackets = nullptr);
    // Loop thread: the connection ended (by the peer, or closed by us).
    void OnClosed(TimePoint at, bool byPeer);

    // Snapshots, oldest first.
    std::vector<RawRead> Reads() const;
    std::vector<ReceivedPacket> Packets() const;
    std::vector<ReceivedFrame> Frames() const;
    std::vector<TimePoint> Heartbeats() const;  // arrival of each PT_HEARTBEAT packet
    std::size_t ByteCount() const;               // all bytes read so far
    std::size_t PacketCount() const;
    // Bytes read that belong to no valid packet, not counting a packet still being
    // received. 0 on a healthy link; a torn packet leaves its bytes here.
    std::size_t StrayByteCount() const;
    std::size_t FrameCount() const;
    SequenceTally Tally(std::uint8_t channel) const;
    std::size_t HeartbeatCount() const;
    bool Closed() const;
    bool ClosedByPeer() const;
    TimePoint ClosedAt() const;                  // valid once Closed()

    // Bounded waits; true when the condition holds before `timeout` runs out.
    bool WaitForBytes(std::size_t count, Millis timeout) const;
    bool WaitForFrames(std::size_t count, Millis timeout) const;
    bool WaitForHeartbeats(std::size_t count, Millis timeout) const;
    bool WaitForPackets(std::size_t count, Millis timeout) const;
    bool WaitForClosed(Millis timeout) const;

    // Forget everything received so far (the stream's held bytes included).
    void Clear();
    // Off: reads, packets, frames and heartbeat times are no longer stored (their
    // lists stay as they are); every count and tally goes on. On by default.
    void SetKeepRecords(bool keep);

private:
    bool WaitUntil(Millis timeout, const std::function<bool()>& done) const;

    mutable std::mutex mutex;  // guards every field below; taken before stream's lock
    mutable std::condition_variable changed;
    std::vector<RawRead> reads;
    std::vector<ReceivedPacket> packets;
    std::vector<ReceivedFrame> frames;
    std::vector<TimePoint> heartbeats;
    std::size_t byteCount = 0;
    std::size_t packetCount = 0;
    std::size_t packetBytes = 0;
    std::size_t frameCount = 0;
    std::size_t heartbeatCount = 0;
    bool keepRecords = true;
    std::array<SequenceTally, 256> tallies{};
    bool closed = false;
    bool closedByPeer = false;
    TimePoint closedAt{};
    std::unique_ptr<internal::PeerStream> stream;
    std::vector<internal::Packet> scratch;  // reused extraction list
};

}  // namespace canwire::sim
