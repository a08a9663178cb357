// ReceiveHandOver: the reading turn between the receive thread and one waiting
// host. Threading: see net/receive_hand_over.h.
#include "net/receive_hand_over.h"

#include <algorithm>

namespace canwire::internal {

void ReceiveHandOver::Open() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    interrupted.store(false);
    hostWake.Drain();
    threadWake.Drain();
}

void ReceiveHandOver::Interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        interrupted.store(true);
    }
    changed.notify_all();
    hostWake.Signal();
    threadWake.Signal();
}

void ReceiveHandOver::Offer(IReader* reader_) {
    std::lock_guard<std::mutex> lock(mutex);
    reader = reader_;
    turn = Turn::Thread;
}

void ReceiveHandOver::Withdraw() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        reader = nullptr;
    }
    changed.notify_all();  // a host waiting for the turn gives up
}

void ReceiveHandOver::TakeTurn() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (turn == Turn::Thread) {
            if (!wanted || closed || reader == nullptr) return;
            turn = Turn::Host;  // a host asked: it reads from here on
            changed.notify_all();
            continue;
        }
        if (turn == Turn::Host) {
            // A lead lasts until its deadline at most: a host that gives the turn
            // back by then wakes this thread only when it did so early (a wait that
            // ran out is seen here at the deadline, so an idle host costs no extra
            // wake-up per wait).
            threadWaits = true;
            const auto until = std::max(leadUntil, Clock::now()) + std::chrono::milliseconds(LINGER_MS);
            changed.wait_until(lock, until);
            threadWaits = false;
            continue;
        }
        // Given back: the host's own again if it returns within the linger.
        const auto until = parkedAt + std::chrono::milliseconds(LINGER_MS);
        if (closed || Clock::now() >= until) {
            turn = Turn::Thread;
            continue;
        }
        changed.wait_until(lock, until);
    }
}

bool ReceiveHandOver::ReadWhileWaiting(Clock::time_point deadline, const std::function<bool()>& done) {
    IReader* reading = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed || reader == nullptr || turn == Turn::Host || wanted) return false;
        leadUntil = deadline;  // the receive thread sleeps until then (and the linger) at most
        if (turn == Turn::Thread) {
            // The receive thread yields between two reads: wake it if it waits for input.
            wanted = true;
            threadWake.Signal();
            changed.wait_until(lock, deadline, [this] { return turn == Turn::Host || closed || reader == nullptr; });
            wanted = false;
            if (turn != Turn::Host) return false;
        } else {
            turn = Turn::Host;  // parked: taken back without waking anyone
        }
        reading = reader;
    }
    // The turn is this thread's: the reader's state is ours until it is given back.
    bool ended = false;
    while (!done() && !interrupted.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const auto waitMs = static_cast<std::int32_t>(left > 1000000 ? 1000000 : left);
        if (reading->ReadOnce(waitMs, hostWake) < 0) {
            ended = true;
            break;
        }
    }
    // Parked, the receive thread (woken once) takes the turn back after the linger
    // unless this host has come back first, as a looping host does within
    // microseconds; it then sees the turn taken again and sleeps on.
    bool wakeThread = false;
    const bool early = Clock::now() < deadline;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended || closed || reading->MoreToRead()) {
            // The receive thread reads the end, drains for a stop, or reads on.
            turn = Turn::Thread;
        } else {
            turn = Turn::Parked;
            parkedAt = Clock::now();
        }
        wakeThread = threadWaits && (early || turn == Turn::Thread);
    }
    if (wakeThread) changed.notify_all();
    return true;
}

bool ReceiveHandOver::HostLeads() {
    std::lock_guard<std::mutex> lock(mutex);
    return turn == Turn::Host;
}

}  // namespace canwire::internal
