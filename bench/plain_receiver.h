// The raw baselines' receive side: a plain parser in front of one mutex-guarded
// frame queue per channel, the simplest receiver that does the library's job
// (validate, decode, queue, hand out with a wait). Two shapes feed it: a thread
// blocked in recv() on one connection (client mode), and an epoll loop over many
// accepted connections (server mode).
// Threading: a FrameQueue is shared by its producer and its consumers under `lock`;
// a receiver's thread owns its sockets and streams.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_os.h"
#include "bench/wire.h"

namespace bench {

// A ring of frames that drops its oldest entry when full, as the library's queue does.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacity = 1u << 20) : ring(capacity) {}
    void Push(const CanFrame* frames, std::size_t n);
    // Waits until `count` frames are held or waitMs has passed (the library's
    // receive contract), then takes up to `count`, oldest first.
    std::size_t Take(CanFrame* out, std::size_t count, int waitMs);
    void Stop();  // ends every wait at once

private:
    std::mutex lock;                 // guards everything below
    std::condition_variable ready;
    std::vector<CanFrame> ring;
    std::size_t head = 0;            // oldest frame
    std::size_t size = 0;
    std::size_t wanted = 0;          // what a waiting consumer waits for; 0: nobody waits
    bool stopped = false;
};

// Decodes the packets of one read and pushes each channel's frames in one go.
void DeliverPackets(PacketStream& stream, std::vector<std::unique_ptr<FrameQueue>>& queues);

// One connection read by a thread blocked in recv(), like the library's client mode.
class BlockingReceiver {
public:
    BlockingReceiver(Socket connection, std::vector<std::unique_ptr<FrameQueue>>& queues);
    ~BlockingReceiver();  // shuts the socket down and joins the thread
    BlockingReceiver(const BlockingReceiver&) = delete;
    BlockingReceiver& operator=(const BlockingReceiver&) = delete;

private:
    void Run();
    Socket socket;
    std::vector<std::unique_ptr<FrameQueue>>& queues;
    std::thread thread;
};

// A listener and the connections it accepts, all read from one epoll loop, like the
// library's server mode, or, with a queue set per connection, like its client mode
// (one thread over every device's connection).
class EpollReceiver {
public:
    using Queues = std::vector<std::unique_ptr<FrameQueue>>;
    // Every connection's frames into `queues`.
    EpollReceiver(Socket listener, Queues& queues);
    // The n-th accepted connection's frames into perConnection[n]; a connection
    // beyond them is closed at once.
    EpollReceiver(Socket listener, std::vector<Queues>& perConnection);
    ~EpollReceiver();  // stops the loop (within its 50 ms wait) and joins it
    EpollReceiver(const EpollReceiver&) = delete;
    EpollReceiver& operator=(const EpollReceiver&) = delete;
    std::size_t Connections() const { return connectionCount.load(); }

private:
    struct Connection {
        Socket socket;
        PacketStream stream;
        Queues* queues = nullptr;
    };
    void Run();
    Socket listener;
    Queues* shared = nullptr;                 // or:
    std::vector<Queues>* perConnection = nullptr;
    std::vector<std::unique_ptr<Connection>> connections;  // loop thread only
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// `capacity` frames per queue, allocated (and touched) at once: many devices want a
// smaller one than the default.
std::vector<std::unique_ptr<FrameQueue>> MakeQueues(std::size_t channels, std::size_t capacity = 1u << 20);

}  // namespace bench
