// The raw baselines' receive side (see bench/plain_receiver.h).
// Threading: FrameQueue under its lock; each receiver's thread alone touches its
// sockets and streams.
#include "bench/plain_receiver.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace bench {

namespace {
// One slot more than the whole packets a full READ_CHUNK holds, since the tail of a packet begun
// in an earlier read can complete one more.
constexpr std::size_t MAX_FRAMES_PER_READ = READ_CHUNK / CAN_PACKET_BYTES + 1;
// All bits set, so the tag can't collide with a connection's tag, which is its index in
// `connections`.
constexpr std::uint64_t LISTENER_TAG = ~std::uint64_t{0};
}  // namespace

// Copies the frames in under a single lock hold. Once the ring is full each new frame displaces
// the oldest one, so the producer never waits for a consumer, and a batch larger than the ring
// leaves just its newest frames.
void FrameQueue::Push(const CanFrame* frames, std::size_t n) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        const std::size_t capacity = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            // With capacity 4, head 3 and size 4, head wraps to 0 and size falls to 3; the write
            // position is then 0 + 3 = 3, the slot just given up.
            if (size == capacity) {  // full: the oldest goes
                head = head + 1 == capacity ? 0 : head + 1;
                --size;
            }
            std::size_t at = head + size;
            if (at >= capacity) at -= capacity;
            ring[at] = frames[i];
            ++size;
        }
        // A consumer is woken only when its whole count is there, not on each push, which spares
        // it wake-ups it could do nothing with.
        wake = wanted != 0 && size >= wanted;
    }
    // Notified after the lock is released, so the woken consumer doesn't run straight into a mutex
    // still held here.
    if (wake) ready.notify_one();
}

// Returns the number of frames copied to `out`, which is below `count` when the wait ran out or
// the queue was stopped. With waitMs of 0 or less it takes what is there and returns at once.
std::size_t FrameQueue::Take(CanFrame* out, std::size_t count, int waitMs) {
    std::unique_lock<std::mutex> guard(lock);
    if (size < count && waitMs > 0) {
        // Set and cleared under the lock, so Push sees it only while the consumer is waiting. The
        // predicate checks the size again, which covers spurious wake-ups.
        wanted = count;
        ready.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return size >= count || stopped; });
        wanted = 0;
    }
    const std::size_t n = std::min(size, count);
    const std::size_t capacity = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ring[head];
        head = head + 1 == capacity ? 0 : head + 1;
    }
    size -= n;
    return n;
}

// The flag is set under the lock so that a consumer between its predicate check and its sleep
// can't miss the wake-up. It is not cleared again: later Takes don't wait but still hand out what
// the ring holds.
void FrameQueue::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
    }
    ready.notify_all();
}

// Held by pointer because a FrameQueue contains a mutex and so can't be moved when the vector
// grows.
std::vector<std::unique_ptr<FrameQueue>> MakeQueues(std::size_t channels, std::size_t capacity) {
    std::vector<std::unique_ptr<FrameQueue>> queues;
    for (std::size_t i = 0; i < channels; ++i) queues.push_back(std::make_unique<FrameQueue>(capacity));
    return queues;
}

// Collects frames per channel on the stack, so each queue's lock is taken about once per read
// instead of once per frame. Order within a channel is kept.
void DeliverPackets(PacketStream& stream, std::vector<std::unique_ptr<FrameQueue>>& queues) {
    // Up to 4 channels, each with the frames of one read.
    std::array<std::array<CanFrame, MAX_FRAMES_PER_READ>, 4> batches;
    std::array<std::size_t, 4> counts{};
    const std::uint8_t* packet = nullptr;
    std::size_t length = 0;
    while (stream.Next(packet, length)) {
        if (packet[1] != TYPE_CAN) continue;
        CanFrame frame;
        std::uint32_t channel = 0;
        // The channel number comes from the packet, so it is checked against both the queues and
        // the four batches before it indexes either.
        if (!DecodeCanPacket(packet, length, frame, channel) || channel >= queues.size() || channel >= 4) continue;
        batches[channel][counts[channel]++] = frame;
        // A full batch is flushed early, so the next frame can't be written past the array's end.
        if (counts[channel] == MAX_FRAMES_PER_READ) {
            queues[channel]->Push(batches[channel].data(), counts[channel]);
            counts[channel] = 0;
        }
    }
    for (std::size_t c = 0; c < counts.size(); ++c) {
        // A count above zero implies the channel passed the check against queues.size(), so this
        // index is valid even with fewer than four queues.
        if (counts[c] != 0) queues[c]->Push(batches[c].data(), counts[c]);
    }
}

// The thread starts in the last initializer, when the socket and the queue reference it uses are
// already set. The queues belong to the caller and must outlive the receiver.
BlockingReceiver::BlockingReceiver(Socket connection, std::vector<std::unique_ptr<FrameQueue>>& queues_)
    : socket(std::move(connection)), queues(queues_), thread([this] { Run(); }) {}

BlockingReceiver::~BlockingReceiver() {
    // Shutdown comes before the join: it ends the blocked recv(), without which the thread could
    // sleep on and the join would hang.
    socket.Shutdown();
    thread.join();
}

void BlockingReceiver::Run() {
    PacketStream stream;
    for (;;) {
        std::size_t room = 0;
        std::uint8_t* space = stream.Space(room);
        const long n = socket.Receive(space, std::min(room, READ_CHUNK));
        if (n <= 0) return;
        stream.Commit(static_cast<std::size_t>(n));
        DeliverPackets(stream, queues);
    }
}

EpollReceiver::EpollReceiver(Socket listener_, Queues& queues)
    : listener(std::move(listener_)), shared(&queues), thread([this] { Run(); }) {}

EpollReceiver::EpollReceiver(Socket listener_, std::vector<Queues>& perConnection_)
    : listener(std::move(listener_)), perConnection(&perConnection_), thread([this] { Run(); }) {}

EpollReceiver::~EpollReceiver() {
    stop.store(true);
    thread.join();
}

// Accepts and reads on one thread, which is why `connections` needs no lock; other threads see
// only connectionCount.
void EpollReceiver::Run() {
    Epoll poller;
    poller.Add(listener.Fd(), LISTENER_TAG);
    std::vector<std::uint64_t> ready;
    while (!stop.load()) {
        poller.Wait(ready, 50);
        for (const std::uint64_t tag : ready) {
            if (tag == LISTENER_TAG) {
                Socket accepted = listener.Accept(0);
                if (!accepted.Valid()) continue;
                auto connection = std::make_unique<Connection>();
                if (shared) {
                    connection->queues = shared;
                } else if (connections.size() < perConnection->size()) {
                    // The size before the push is the new connection's number, so the first
                    // accepted gets perConnection[0].
                    connection->queues = &(*perConnection)[connections.size()];
                } else {
                    continue;  // closed as `accepted` goes
                }
                connection->socket = std::move(accepted);
                // The tag is the index the connection gets in the push below. Entries are never
                // erased, even after their socket closes, so a tag stays valid as an index.
                poller.Add(connection->socket.Fd(), connections.size());
                connections.push_back(std::move(connection));
                connectionCount.store(connections.size());
                continue;
            }
            Connection& connection = *connections[tag];
            if (!connection.socket.Valid()) continue;
            std::size_t room = 0;
            std::uint8_t* space = connection.stream.Space(room);
            const long n = connection.socket.ReceiveNow(space, std::min(room, READ_CHUNK));
            // ReceiveNow gives a negative result for a closed peer as well as for an error, while
            // 0 just means nothing to read at the moment.
            if (n < 0) {
                connection.socket = Socket();  // closing also takes it out of the epoll set
                continue;
            }
            connection.stream.Commit(static_cast<std::size_t>(n));
            DeliverPackets(connection.stream, *connection.queues);
        }
    }
}

}  // namespace bench
