// ReceiveHandOver: lets a host thread that waits for frames read its device's
// connection itself while it waits, so that a frame arriving then is read, decoded
// and queued on the thread that wants it, with one thread to wake instead of two
// (the service's receive thread, then the host). The reading is a turn: the
// service holds it, a waiting host takes it (between two of the service's reads)
// and gives it back when its wait ends. While a host leads, the service does not
// watch the connection at all (the reader's Pause), and the host's give-back
// watches it again (Resume) without waking any thread: a host looping in
// VCI_Receive costs no wake-up of the receive thread per wait. Only one host leads
// at a time; other waiting hosts wait on their queues as always.
// The owner (the device) keeps one for its whole life and hands it to each
// service it makes; a service offers its reads while it serves a connection.
// Threading: the service's receive thread (Offer, BeginRead, EndRead, Withdraw),
// any host thread (ReadWhileWaiting), the controlling thread (Open, Interrupt,
// Withdraw after the service let go of the connection), any thread (WakeHost).
// `mutex` is a leaf lock but for the reader's Pause and Resume (which change the
// service's watch and take nothing but the poller's own leaf lock); it is never
// held while reading, waiting for input or running the receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/socket.h"

namespace canwire::internal {

class ReceiveHandOver {
public:
    using Clock = std::chrono::steady_clock;

    // What a leading host reads with, offered by the service.
    class IReader {
    public:
        // One read of the connection, waiting at most timeoutMs for input and cut
        // short by `wake`; hands what it read to the receiver. Returns the bytes
        // read (> 0), 0 when nothing came (time, wake-up), or -1 when the
        // connection ended or failed (a host then gives the turn back without
        // reading on: the service reads the end and deals with it).
        virtual int ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) = 0;
        // A host took the turn: the service stops watching the connection.
        virtual void Pause() = 0;
        // The host gave it back: the service watches the connection again (input
        // that came meanwhile is reported at once).
        virtual void Resume() = 0;

    protected:
        IReader() = default;
        ~IReader() = default;
    };

    ReceiveHandOver() = default;
    ReceiveHandOver(const ReceiveHandOver&) = delete;
    ReceiveHandOver& operator=(const ReceiveHandOver&) = delete;

    // Controlling thread, before a service's threads start: hosts may lead again.
    void Open();
    // Any thread (a stop): ends a host's lead at once and refuses new leads until
    // the next Open.
    void Interrupt();
    // Any thread: the leading host, if any, looks at its done() again at once (a
    // reset of its channel or a close that cuts its wait short), and leads on
    // when it is not done.
    void WakeHost() { hostWake.Signal(); }

    // Receive thread, as it begins to serve a connection: `reader` (outliving the
    // offer) may be used by a waiting host until Withdraw.
    void Offer(IReader* reader);
    // Receive thread, before its own reads of the offered connection: false while
    // a host leads (the report that led here is stale, the host reads); true when
    // the turn is the service's until EndRead.
    bool BeginRead();
    // Receive thread, after those reads: a host that waits for the turn takes it.
    void EndRead();
    // Ends the offer; no host reads any more after this returns. From the receive
    // thread between BeginRead and where EndRead would be (the connection ended),
    // or from the controlling thread once the receive thread let the connection go
    // (it then waits for a leading host to give the turn back).
    void Withdraw();
    bool IsValid() const { return hostWake.IsValid(); }

    // Host thread: leads the reading until done() is true, `deadline` passes, the
    // connection ends or a stop interrupts it. False at once, having read nothing,
    // when no reading is offered, another host leads, or the turn did not come
    // before the deadline. done() runs on this thread, without the lock.
    bool ReadWhileWaiting(Clock::time_point deadline, const std::function<bool()>& done);
    // Whether a host holds the turn now (a snapshot, for tests and diagnostics).
    bool HostLeads();

private:
    std::mutex mutex;
    std::condition_variable changed;   // the turn moved, an offer ended, a stop
    IReader* reader = nullptr;         // offered while non-null
    bool hostLeads = false;            // a host holds the turn
    bool serviceReads = false;         // the service is between BeginRead and EndRead
    bool wanted = false;               // a host waits for the service's reads to end
    bool closed = false;               // interrupted: no leads until Open
    std::atomic<bool> interrupted{false};  // read by the leading host between reads
    platform::WakeSignal hostWake;
};

}  // namespace canwire::internal
