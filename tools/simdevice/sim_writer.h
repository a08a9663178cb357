// LinkWriter: the writing side of one simulated-device connection, on a thread of
// its own, so that a host that stopped reading (or a partitioned one) holds up
// only its own connection: the event loop queues bytes here and never waits for a
// socket to take them. Each write keeps the socket layer's own bound (5 s); a
// write that fails or gives up, or a queue past its limit, marks the writer failed,
// shuts the socket down and wakes the owner.
// Threading: Post, Wake, Backlog, Failed, Done, Finish and Abort from the owner's thread
// (any one thread); the writer thread is internal. `mutex` guards the queue and
// the flags and is never held across a write or a call out, except `wake`, which
// never blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/common/tcp_socket.h"
#include "platform/socket.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::sim {

class LinkWriter {
public:
    // Most bytes queued for one connection: a host that reads nothing for the whole
    // write bound at a fast rate stays well below it.
    static constexpr std::size_t MAX_BACKLOG = 32u << 20;

    // `socket` is the connection's record (its handle is shared); `wake` runs on the writer
    // thread when it fails or finishes (it must not block).
    LinkWriter(const internal::TcpSocket& socket, std::function<void()> wake);
    ~LinkWriter();  // Abort, then joins the thread
    LinkWriter(const LinkWriter&) = delete;
    LinkWriter& operator=(const LinkWriter&) = delete;

    // Queues `bytes` behind everything queued before, to be written by one Send of
    // its own (as a synchronous writer would, so that the segments on the wire
    // keep the same cuts). False when the writer has
    // failed or is finishing, or when the queue would pass MAX_BACKLOG (then the
    // writer fails: the host has stopped reading for good). With `wakeNow` false
    // the writer thread is not woken for it: an owner that posts many small writes
    // in a row (a flood echoed to every host) posts them so and calls Wake once,
    // rather than paying a thread wake-up per packet.
    bool Post(const Bytes& bytes, bool wakeNow = true);
    // Wakes the writer thread for what was posted without waking it. Never blocks
    // for long (the queue's lock only).
    void Wake();
    // Bytes queued or in the write under way.
    std::size_t Backlog() const;
    bool Failed() const { return failed.load(); }
    // The thread has ended (after Finish or a failure): the owner may drop the writer
    // without a wait.
    bool Done() const { return done.load(); }
    // Writes what is queued (each write with its own bound), then ends the stream
    // in order (its sending side only: the owner may read on); takes no more.
    // Returns at once.
    void Finish();
    // Shuts the socket down now: a write under way fails at once. Returns at once.
    void Abort();

private:
    void Run();
    void Fail();

    // The connection's shared handle: Send and Shutdown on it are safe from both
    // the writer thread and the owner's (a TcpSocket record would not be).
    internal::platform::SharedSocket socket;
    std::function<void()> wake;
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::deque<Bytes> queue;   // writes not yet taken by the writer thread
    std::size_t queued = 0;    // their bytes
    std::size_t inFlight = 0;  // bytes of the writes under way
    bool finishing = false;
    bool aborted = false;
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

}  // namespace canwire::sim
