// ReceiveHandOver: the reading turn between the service and one waiting host.
// Threading: see net/receive_hand_over.h.
//
// Design note: the host's Pause and Resume run under `mutex`, in the same step
// that moves the turn, so the service never sees the turn as its own while the
// connection is unwatched, and never ends the connection (Withdraw, then its
// unwatch) between a host's give-back and its Resume: a connection that ended is
// never watched again.
#include "net/receive_hand_over.h"

namespace canwire::internal {

void ReceiveHandOver::Open() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    interrupted.store(false);
    hostWake.Drain();
}

void ReceiveHandOver::Interrupt() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        interrupted.store(true);
    }
    changed.notify_all();
    hostWake.Signal();
}

void ReceiveHandOver::Offer(IReader* reader_) {
    std::lock_guard<std::mutex> lock(mutex);
    reader = reader_;
    hostLeads = false;
    serviceReads = false;
}

bool ReceiveHandOver::BeginRead() {
    std::lock_guard<std::mutex> lock(mutex);
    if (hostLeads) return false;
    serviceReads = true;
    return true;
}

void ReceiveHandOver::EndRead() {
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        serviceReads = false;
        notify = wanted;
    }
    if (notify) changed.notify_all();
}

void ReceiveHandOver::Withdraw() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A stop interrupted a leading host: it gives the turn back promptly.
        changed.wait(lock, [this] { return !hostLeads; });
        reader = nullptr;
        serviceReads = false;
    }
    changed.notify_all();  // a host waiting for the turn gives up
}

bool ReceiveHandOver::ReadWhileWaiting(Clock::time_point deadline, const std::function<bool()>& done) {
    IReader* reading = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed || reader == nullptr || hostLeads || wanted) return false;
        if (serviceReads) {
            // The service reads now; the turn is this host's when those reads end.
            wanted = true;
            changed.wait_until(lock, deadline, [this] { return !serviceReads || closed || reader == nullptr; });
            wanted = false;
            if (serviceReads || closed || reader == nullptr) return false;
        }
        hostLeads = true;
        reading = reader;
        reading->Pause();
    }
    // The turn is this thread's: the reader's state is ours until it is given back.
    while (!done() && !interrupted.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const auto waitMs = static_cast<std::int32_t>(left > 1000000 ? 1000000 : left);
        // An end is read again by the service, once it watches the connection.
        if (reading->ReadOnce(waitMs, hostWake) < 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        hostLeads = false;
        reading->Resume();
    }
    changed.notify_all();  // a Withdraw waiting for the turn
    return true;
}

bool ReceiveHandOver::HostLeads() {
    std::lock_guard<std::mutex> lock(mutex);
    return hostLeads;
}

}  // namespace canwire::internal
