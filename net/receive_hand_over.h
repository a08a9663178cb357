// ReceiveHandOver: lets a host thread that waits for frames read its device's
// connection itself while it waits, so that a frame arriving then is read, decoded
// and queued on the thread that wants it, with one thread to wake instead of two
// (the service's receive thread, then the host). The reading is a turn: the
// receive thread holds it, a waiting host takes it (the receive thread yields
// between two reads), and gives it back when its wait ends; the receive thread
// takes it back LINGER_MS after that unless the host has come back meanwhile (a
// host looping in VCI_Receive keeps the turn without waking anyone). Only one host
// leads at a time; other waiting hosts wait on their queues as always.
// The owner (the device) keeps one for its whole life and hands it to each
// service it makes; a service offers its reads while it serves a connection.
// Threading: the service's receive thread (Offer, TakeTurn, Withdraw), any host
// thread (ReadWhileWaiting), the controlling thread (Open, Interrupt), any thread
// (WakeHost). `mutex` is a leaf lock, never held while reading, waiting for input
// or running the reader.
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

    // How long a turn a host gave back stays its own before the receive thread
    // reads again: far longer than a looping host takes between two calls.
    static constexpr int LINGER_MS = 2;

    // What a leading host reads with: one read of the connection, waiting at most
    // timeoutMs for input and cut short by `wake`; hands what it read to the
    // receiver. Returns the bytes read (> 0), 0 when nothing came (time, wake-up),
    // or -1 when the connection ended or failed (a host then gives the turn back
    // without reading on: the receive thread reads the end and deals with it).
    class IReader {
    public:
        virtual int ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) = 0;
        // Whether the last ReadOnce found more than it took (it filled its read):
        // a stream in full flow, which the receive thread then reads on beside the
        // host rather than waiting for the host's next call.
        virtual bool MoreToRead() const = 0;

    protected:
        IReader() = default;
        ~IReader() = default;
    };

    ReceiveHandOver() = default;
    ReceiveHandOver(const ReceiveHandOver&) = delete;
    ReceiveHandOver& operator=(const ReceiveHandOver&) = delete;

    // Controlling thread, before a service's threads start: hosts may lead again.
    void Open();
    // Any thread (a stop): ends a host's lead at once, wakes the receive thread,
    // and refuses new leads until the next Open.
    void Interrupt();
    // Any thread: the leading host, if any, looks at its done() again at once (a
    // reset of its channel or a close that cuts its wait short), and leads on
    // when it is not done.
    void WakeHost() { hostWake.Signal(); }

    // Receive thread, holding the turn, while it serves one connection: `reader`
    // (outliving the offer) may be used by a waiting host until Withdraw.
    void Offer(IReader* reader);
    // Receive thread, holding the turn: no host reads any more after this returns.
    void Withdraw();
    // Receive thread, before each read of its own: yields the turn to a host that
    // wants it and waits while a host holds it (or gave it back less than
    // LINGER_MS ago); returns holding the turn.
    void TakeTurn();
    // What the receive thread's wait for input watches beside its socket: a host
    // that wants the turn, or a stop, signals it; the receive thread drains it.
    platform::WakeSignal& ThreadWake() { return threadWake; }
    bool IsValid() const { return threadWake.IsValid() && hostWake.IsValid(); }

    // Host thread: leads the reading until done() is true, `deadline` passes, the
    // connection ends or a stop interrupts it. False at once, having read nothing,
    // when no reading is offered, another host leads, or the turn did not come
    // before the deadline. done() runs on this thread, without the lock.
    bool ReadWhileWaiting(Clock::time_point deadline, const std::function<bool()>& done);
    // Whether a host holds the turn now (a snapshot, for tests and diagnostics).
    bool HostLeads();

private:
    enum class Turn : std::uint8_t { Thread, Host, Parked };

    std::mutex mutex;
    std::condition_variable changed;   // the turn moved, an offer ended, a stop
    IReader* reader = nullptr;         // offered while non-null
    Turn turn = Turn::Thread;
    bool wanted = false;               // a host waits for the receive thread to yield
    bool closed = false;               // interrupted: no leads until Open
    bool threadWaits = false;          // the receive thread waits while a host leads
    Clock::time_point parkedAt;        // when a host last gave the turn back
    Clock::time_point leadUntil;       // the leading host's deadline
    std::atomic<bool> interrupted{false};  // read by the leading host between reads
    platform::WakeSignal threadWake;
    platform::WakeSignal hostWake;
};

}  // namespace canwire::internal
