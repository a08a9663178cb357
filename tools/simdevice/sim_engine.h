// DeviceEngine: the event loop that plays the test devices (DeviceConnection,
// DeviceListener): one thread waits on one poller for every connection, the
// listening socket and a wake-up signal, and does every read, write, echo, flood,
// pace and close of its connections without blocking, so that a device that stops
// reading, or a library that stops reading from it, holds up nobody else.
// A listener has an engine of its own; connections made by DeviceConnection::Connect
// share one engine (Shared), which stops when the last of them is gone.
// Design note: the engine's state (the links' sockets, queues, paces and floods,
// the listener slot, the timers) belongs to the loop thread and takes no lock;
// other threads change it only through Call, which runs a function on the loop
// between two waits and returns when it has run (inline when called on the loop
// thread, or once the loop has ended). A link's Recorder, its counters and its
// write tickets are the parts other threads read; the tickets are settled under
// `settleMutex`.
// Threading: Make, Shared, Call and WaitSettled from any thread, Stop from any but
// the loop thread; the functions marked "loop" only on the loop thread (inside Call,
// a timer or a listener callback). Lock order: commandMutex is not held while a
// command runs on the loop (once the loop has ended, an inline call runs under it,
// so that callers take turns); settleMutex is a leaf.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/common/tcp_socket.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "tools/simdevice/sim_clock.h"
#include "tools/simdevice/sim_packets.h"
#include "tools/simdevice/sim_recorder.h"

namespace canwire::sim {

// How the connection reads what the library sends.
struct ReadPace {
    bool reading = true;        // false: no read at all, so the library's writes back up
    std::size_t chunk = 65536;  // at most this many bytes per read (1 and up)
    Millis pause{0};            // pause after every read: a slow but alive reader
    // At most this many bytes a second on average (0: no limit), kept by the clock
    // rather than by sleeps, so that a coarse sleep does not slow the reader down.
    std::uint64_t bytesPerSecond = 0;
};

// What a connection does from its first moment (a listener gives it to every
// connection it accepts).
struct Behaviour {
    ReadPace pace;
    bool echo = false;  // every PT_CAN packet read is written straight back, whole
    Bytes greeting;     // written as soon as the connection exists, before any read
    bool keepRecords = true;  // false: the recorder keeps counts only (Recorder::SetKeepRecords)
    // The device's time-stamp clock, which starts at clock.start when the
    // connection is made (Stamp() reads it).
    ClockSettings clock;
};

enum class CloseKind {
    Orderly,  // the library reads to the end of the stream
    Reset     // SO_LINGER 0: the library's next call on the socket fails with a reset
};

// One queued write's outcome; settled (done) once every byte was written (ok) or
// the write gave up (the link closed, a failed send, 5 s without progress).
struct WriteTicket {
    bool done = false;
    bool ok = false;
};

// One connection as the engine plays it.
struct EngineLink {
    explicit EngineLink(const ClockSettings& clockSettings) : clock(clockSettings, SteadyClock::now()) {}

    // Read by any thread.
    Recorder recorder;
    const SimClock clock;
    std::atomic<bool> open{true};
    std::atomic<std::uint64_t> echoedBytes{0};
    std::atomic<std::uint64_t> floodFrames{0};

    // Loop only.
    enum class WriteKind { Plain, Echo, Flood };
    struct Write {
        Bytes bytes;
        std::size_t offset = 0;  // bytes written so far
        WriteKind kind = WriteKind::Plain;
        std::uint64_t frames = 0;  // a flood write's frames
        std::shared_ptr<WriteTicket> ticket;
    };
    internal::TcpSocket socket;
    std::uint32_t token = 0;
    ReadPace pace;
    bool echo = false;
    bool registered = false;     // in the poller
    bool writeWatched = false;   // the poller also reports room to write
    bool napping = false;        // a pace's pause or a rate's budget: no reads until napUntil
    TimePoint napUntil{};
    TimePoint budgetFrom{};      // a rate's budget counts from the last SetPace
    std::uint64_t budgetUsed = 0;
    std::deque<Write> writes;
    TimePoint lastProgress{};    // the last byte written (or the first write queued)
    bool floodStarted = false;   // StartFlood ran and StopFlood did not yet
    bool flooding = false;       // writing flood batches now
    std::uint8_t floodChannel = 0;
    std::uint32_t floodId = 0;
    std::size_t floodPerWrite = 16;
    Millis floodPause{0};
    TimePoint floodDue{};
    bool floodQueued = false;    // a flood batch is in `writes`
};

class DeviceEngine {
public:
    // A running engine; null when the poller or the wake-up signal cannot be made.
    static std::shared_ptr<DeviceEngine> Make();
    // Only Make can make the key, so every engine is made by Make (and runs).
    class MadeByMake {
        friend class DeviceEngine;
        MadeByMake() = default;
    };
    explicit DeviceEngine(MadeByMake) {}
    // The engine of the connecting-role devices, made when none runs.
    static std::shared_ptr<DeviceEngine> Shared();
    ~DeviceEngine();  // Stop
    DeviceEngine(const DeviceEngine&) = delete;
    DeviceEngine& operator=(const DeviceEngine&) = delete;

    // Runs `fn` on the loop thread and returns once it has run.
    void Call(const std::function<void()>& fn);
    // Closes every link (in order, as Close would), ends the loop and joins it.
    // Calls after this run inline. Not on the loop thread.
    void Stop();
    // Waits until `ticket` is settled; its result.
    bool WaitSettled(const std::shared_ptr<WriteTicket>& ticket);

    // Loop: takes over a connected socket (the caller lets go of its copies),
    // queues the greeting and starts reading it.
    std::shared_ptr<EngineLink> Adopt(const internal::TcpSocket& socket, const Behaviour& behaviour);
    // Loop: queues `bytes` behind every write queued before; a closed link gives a
    // ticket settled as failed.
    std::shared_ptr<WriteTicket> Post(EngineLink& link, Bytes bytes);
    void SetPace(EngineLink& link, const ReadPace& pace);
    void SetEcho(EngineLink& link, bool on) { link.echo = on; }
    // Loop: closes our end; idempotent. `byPeer`: the library ended it first.
    void Close(EngineLink& link, CloseKind kind, bool byPeer = false);
    void StartFlood(EngineLink& link, std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite,
                    Millis pause);
    // Loop: ends the flood; the ticket of a flood write under way (partly written,
    // so it is finished rather than torn), or null.
    std::shared_ptr<WriteTicket> StopFlood(EngineLink& link);

    // Loop: the listening socket `handle` is watched from now on and `onReadable`
    // runs when a connection waits on it; one listener at most. Unwatch before the
    // socket is closed.
    bool WatchListener(internal::platform::NativeSocket handle, std::function<void()> onReadable);
    void UnwatchListener();
    // Loop: runs `fn` on the loop at `when` (or soon after).
    void At(TimePoint when, std::function<void()> fn);

private:
    void Run();
    void RunCommands();
    // How long the next wait may last: until the first timer, nap or flood, 1 ms
    // while a link that is not watched has bytes to write; -1 when nothing is due.
    std::int32_t NextWaitMs(TimePoint now) const;
    void RunTimers(TimePoint now);
    void Service(EngineLink& link);
    void Read(EngineLink& link);
    void TryWrite(EngineLink& link);
    void QueueFloodBatch(EngineLink& link);
    std::shared_ptr<WriteTicket> Queue(EngineLink& link, Bytes bytes, EngineLink::WriteKind kind);
    void FailWrites(EngineLink& link);
    void Settle(const std::shared_ptr<WriteTicket>& ticket, bool ok);
    void Nap(EngineLink& link, TimePoint until);
    // Watches the link's socket in the poller as its pace and queue want it now.
    void UpdateWatch(EngineLink& link);

    internal::platform::WakeSignal wake;
    internal::platform::Poller poller;
    std::thread loop;
    std::atomic<std::thread::id> loopId{};

    std::mutex commandMutex;  // guards the fields below
    std::condition_variable commandsRan;
    std::deque<std::function<void()>> commands;
    std::uint64_t commandsQueued = 0;
    std::uint64_t commandsDone = 0;
    bool running = false;
    bool stopping = false;

    std::mutex settleMutex;  // guards every WriteTicket of this engine
    std::condition_variable settled;

    // Loop only.
    std::unordered_map<std::uint32_t, std::shared_ptr<EngineLink>> links;  // open links by token
    std::uint32_t nextToken = 1;
    internal::platform::NativeSocket listenerHandle = internal::platform::INVALID_NATIVE_SOCKET;
    std::function<void()> onListenerReadable;
    struct Timer {
        TimePoint when;
        std::function<void()> fn;
    };
    std::vector<Timer> timers;
    std::vector<std::uint32_t> readyTokens;
    std::vector<char> readBuffer;
    Bytes echoBytes;
};

}  // namespace canwire::sim
