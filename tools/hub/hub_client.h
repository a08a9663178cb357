// HubClient: one program served by the hub, whatever protocol it speaks: its
// socket, its own bounded queue of what it is to be sent, and a writer thread that
// empties that queue into the socket. A client that reads slowly loses its own
// oldest items (counted) when the queue is full; one that takes no byte for the
// link timeout is given up. Neither ever holds up the device or another client:
// the hub only ever pushes onto the queue, which never blocks.
// The protocol itself lives in the subclasses: what the client wants (Wants), how
// an item is written (Encode) and what its bytes mean (OnBytes).
// A Post that finds the writer idle writes what it queued itself, without waiting
// (what the socket does not take at once is left to the writer), so that a lone
// frame reaches its client without a thread's wake-up on the way.
// Threading: Wants and Post from any thread (the device's receive thread, the
// hub's loop); OnBytes, Finish, Abort and the accessors from the hub's loop; Encode
// under `writeMutex` only (the writer thread, or a Post that found it free). The
// queue has its own lock, an innermost one. `writeMutex` is held from taking items
// off the queue to their bytes being written, so that no write overtakes another;
// a Post only tries it and never waits for it, and the writer's waits for room
// under it hold up nobody but this client. `wakeMutex` (a leaf) pairs with the
// writer's wait for work (`workPosted`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/bounded_queue.h"
#include "canwire/canwire.h"
#include "tools/common/tcp_socket.h"
#include "tools/hub/hub_item.h"

namespace canwire::hub {

class HubClient;

// One frame a client sent: the 24-byte CAN packet for the device as the client
// wrote it (or as the session built it).
using CanPacketBytes = std::array<std::uint8_t, 24>;

// Where a session hands what its client sent: frames for the device and for the
// other clients, all those of one read at once.
class HubRouter {
public:
    virtual void FromClient(HubClient& sender, const CanPacketBytes* packets, std::size_t count) = 0;

protected:
    ~HubRouter() = default;
};

enum class Protocol { Device, Socketcand };
const char* ProtocolName(Protocol protocol);  // "device protocol", "socketcand"

class HubClient {
public:
    // Items one client's queue holds: about 1.6 s of a 10,000 frames/s stream.
    static constexpr std::uint32_t QUEUE_ITEMS = 16384;

    // `wake` runs on the writer thread when it has ended (it must not block).
    HubClient(const internal::TcpSocket& socket, Protocol protocol, std::uint32_t number, std::int32_t linkTimeoutMs,
              std::function<void()> wake);
    virtual ~HubClient();  // StopWriter
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    void StartWriter();

    // Whether the client is to be sent `item` now (its state, its channel).
    virtual bool Wants(const HubItem& item) const = 0;
    // The bytes the client's protocol writes for `item` (none for an item it
    // cannot express). Under writeMutex only.
    virtual void Encode(const HubItem& item, std::string& out) = 0;
    // What the client sent; may Post answers, call the router, or ask to be closed
    // (CloseWanted). Loop thread only.
    virtual void OnBytes(const char* data, int length, HubRouter& router) = 0;

    // Queues items behind those queued before (a full queue drops its oldest).
    // With `mayWriteNow`, a few items that find the queue empty and the writer idle
    // are written at once by the calling thread, without waiting.
    void Post(const HubItem* items, std::size_t count, bool mayWriteNow = true);
    void Post(const HubItem& item) { Post(&item, 1); }
    // Writes what is queued, then ends the stream in order. Returns at once.
    void Finish();
    // Shuts the socket down now and stops the writer. Returns at once.
    void Abort();
    // Abort, then waits for the writer to end. Idempotent. Every subclass's
    // destructor calls it first: the writer calls the subclass's Encode, which must
    // not run on a half-destroyed object.
    void StopWriter();

    Protocol Kind() const { return protocol; }
    std::uint32_t Number() const { return number; }
    const std::string& Peer() const { return peer; }
    const internal::TcpSocket& Socket() const { return socket; }
    // Reads what the client sent without waiting: the count, 0 when nothing is
    // there, -1 when it closed or failed. Loop thread.
    int ReadNow(char* buffer, std::int32_t capacity);
    bool WriterEnded() const { return writerEnded.load(); }
    bool WriteFailed() const { return writeFailed.load(); }
    // The failed write was given up because the client took nothing for the link
    // timeout (rather than because its connection failed).
    bool WriteStalled() const { return writeStalled.load(); }
    bool Finishing() const { return finishing.load(); }
    // Set by a session that wants its client closed, with the reason.
    bool CloseWanted() const { return !closeReason.empty(); }
    const std::string& CloseReason() const { return closeReason; }

    std::uint64_t FramesOut() const { return framesOut.load(); }  // frames written to the client
    std::uint64_t FramesIn() const { return framesIn.load(); }    // frames the client sent
    std::uint64_t Dropped() const { return queue.Dropped(); }     // items its full queue dropped

protected:
    void WantClose(const std::string& reason) { closeReason = reason; }
    void CountIn() { framesIn.fetch_add(1); }
    void CountOut() { framesOut.fetch_add(1); }

private:
    void WriteLoop();
    // Writes what is queued while the writer is idle, with non-blocking writes only;
    // the rest is left in `carry` and `deferred` for the writer. Under writeMutex.
    void WriteNowLocked();
    // Writes batch[0..n) as the writer does: up to a Finish (sets `ended`), with
    // the pause after a TextThenHold. False when a write failed. Under writeMutex.
    bool WriteBatchLocked(std::size_t n, bool& ended);
    void WakeWriter();
    // Writes all of `bytes`, giving up when the client takes nothing for the link
    // timeout or the socket is shut down. False when it gave up.
    bool WriteAll(const std::string& bytes);

    const internal::TcpSocket socket;
    const internal::platform::SharedSocket shared;
    const Protocol protocol;
    const std::uint32_t number;
    const std::int32_t linkTimeoutMs;
    const std::string peer;  // "address:port"
    std::function<void()> wake;
    internal::BoundedQueue<HubItem> queue;
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> finishing{false};
    std::atomic<bool> writerEnded{false};
    std::atomic<bool> writeFailed{false};
    std::atomic<bool> writeStalled{false};
    std::atomic<std::uint64_t> framesOut{0};
    std::atomic<std::uint64_t> framesIn{0};
    std::string closeReason;  // loop thread only

    std::mutex writeMutex;
    std::vector<HubItem> batch;     // under writeMutex: items taken off the queue
    std::vector<HubItem> deferred;  // under writeMutex: taken by a Post, left for the writer (a hold or the end)
    std::string encoded;            // under writeMutex: the bytes being written
    std::string carry;              // under writeMutex: bytes a Post's write left over, written first
    std::mutex wakeMutex;
    std::condition_variable wakeWriter;
    std::atomic<bool> workPosted{false};  // set by a post, cleared by the writer before it looks
    std::thread writer;
};

}  // namespace canwire::hub
