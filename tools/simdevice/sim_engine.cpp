// DeviceEngine: the test devices' event loop. Threading: see sim_engine.h.
#include "tools/simdevice/sim_engine.h"

#include <algorithm>
#include <chrono>

namespace canwire::sim {

namespace {
// Large enough that a read takes whatever the library's writes have queued, so
// that the read sizes show how the writes were cut only where TCP kept them apart.
constexpr std::size_t READ_BUFFER_SIZE = 65536;
// A write that makes no progress this long gives up, as a blocking send's bound.
constexpr Millis WRITE_STALL_BOUND(5000);
// Largest single send: the socket layer takes an int32 count.
constexpr std::size_t MAX_SEND = 1u << 20;
// While a link that is out of the poller (napping, not reading) has bytes to write,
// the loop tries them this often.
constexpr std::int32_t UNWATCHED_WRITE_RETRY_MS = 1;
// Flood writes one link makes in a row before the loop turns to its other work.
constexpr std::size_t FLOOD_BATCHES_PER_TURN = 16;
// The largest id an extended frame carries.
constexpr std::uint32_t EXTENDED_ID_MASK = 0x1FFFFFFF;
// Poller tokens of the wake-up and the listener; links use 1, 2, ...
constexpr std::uint32_t WAKE_TOKEN = 0xFFFFFFFFu;
constexpr std::uint32_t LISTENER_TOKEN = 0xFFFFFFFEu;

std::int32_t MillisUntil(TimePoint now, TimePoint when) {
    if (when <= now) return 0;
    const auto ms = std::chrono::duration_cast<Millis>(when - now).count() + 1;
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, 0x7FFFFFFF));
}
}  // namespace

std::shared_ptr<DeviceEngine> DeviceEngine::Make() {
    auto engine = std::make_shared<DeviceEngine>(MadeByMake{});
    if (!engine->wake.IsValid() || !engine->poller.IsValid() || !engine->poller.Add(engine->wake.Handle(), WAKE_TOKEN))
        return nullptr;
    engine->running = true;
    engine->loop = std::thread(&DeviceEngine::Run, engine.get());
    return engine;
}

std::shared_ptr<DeviceEngine> DeviceEngine::Shared() {
    static std::mutex sharedMutex;
    static std::weak_ptr<DeviceEngine> shared;
    std::lock_guard<std::mutex> lock(sharedMutex);
    std::shared_ptr<DeviceEngine> engine = shared.lock();
    if (!engine) {
        engine = Make();
        shared = engine;
    }
    return engine;
}

DeviceEngine::~DeviceEngine() { Stop(); }

void DeviceEngine::Stop() {
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        stopping = true;
    }
    wake.Signal();
    if (loop.joinable()) loop.join();
}

void DeviceEngine::Call(const std::function<void()>& fn) {
    if (loopId.load() == std::this_thread::get_id()) {
        fn();
        return;
    }
    std::unique_lock<std::mutex> lock(commandMutex);
    if (!running) {
        // The loop has ended: nobody else touches its state, and callers take
        // turns on the lock.
        fn();
        return;
    }
    const std::uint64_t mine = ++commandsQueued;
    commands.push_back(fn);
    lock.unlock();
    wake.Signal();
    lock.lock();
    // The loop runs every queued command before it ends, so this wait ends.
    commandsRan.wait(lock, [&] { return commandsDone >= mine; });
}

void DeviceEngine::RunCommands() {
    std::unique_lock<std::mutex> lock(commandMutex);
    while (!commands.empty()) {
        std::deque<std::function<void()>> batch;
        batch.swap(commands);
        lock.unlock();
        for (const auto& fn : batch) fn();
        lock.lock();
        commandsDone += batch.size();
        commandsRan.notify_all();
    }
}

bool DeviceEngine::WaitSettled(const std::shared_ptr<WriteTicket>& ticket) {
    std::unique_lock<std::mutex> lock(settleMutex);
    // Every ticket settles: written, failed, stalled for the write bound, or at a close.
    settled.wait(lock, [&] { return ticket->done; });
    return ticket->ok;
}

void DeviceEngine::Settle(const std::shared_ptr<WriteTicket>& ticket, bool ok) {
    if (!ticket) return;
    {
        std::lock_guard<std::mutex> lock(settleMutex);
        ticket->done = true;
        ticket->ok = ok;
    }
    settled.notify_all();
}

void DeviceEngine::Run() {
    loopId = std::this_thread::get_id();
    readBuffer.resize(READ_BUFFER_SIZE);
    while (true) {
        RunCommands();
        {
            std::lock_guard<std::mutex> lock(commandMutex);
            if (stopping) break;
        }
        readyTokens.resize(links.size() + 2);
        const int n = poller.Wait(readyTokens.data(), readyTokens.size(), NextWaitMs(SteadyClock::now()));
        for (int i = 0; i < n; ++i) {
            const std::uint32_t token = readyTokens[static_cast<std::size_t>(i)];
            if (token == WAKE_TOKEN) {
                wake.Drain();
            } else if (token == LISTENER_TOKEN) {
                if (onListenerReadable) onListenerReadable();
            } else if (const auto found = links.find(token); found != links.end()) {
                const std::shared_ptr<EngineLink> link = found->second;  // a close erases the entry
                Service(*link);
            }
        }
        RunTimers(SteadyClock::now());
    }
    UnwatchListener();
    timers.clear();
    while (!links.empty()) Close(*links.begin()->second, CloseKind::Orderly);
    // Commands queued meanwhile still run here; later ones run inline.
    std::unique_lock<std::mutex> lock(commandMutex);
    while (!commands.empty()) {
        lock.unlock();
        RunCommands();
        lock.lock();
    }
    running = false;
    commandsRan.notify_all();
}

std::int32_t DeviceEngine::NextWaitMs(TimePoint now) const {
    std::int32_t wait = -1;
    const auto sooner = [&](std::int32_t ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    for (const Timer& timer : timers) sooner(MillisUntil(now, timer.when));
    for (const auto& entry : links) {
        const EngineLink& link = *entry.second;
        if (link.napping) sooner(MillisUntil(now, link.napUntil));
        if (link.flooding && !link.floodQueued) sooner(MillisUntil(now, link.floodDue));
        if (!link.writes.empty()) {
            sooner(MillisUntil(now, link.lastProgress + WRITE_STALL_BOUND));
            if (!link.registered) sooner(UNWATCHED_WRITE_RETRY_MS);
        }
    }
    return wait;
}

void DeviceEngine::RunTimers(TimePoint now) {
    std::vector<Timer> due;
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->when <= now) {
            due.push_back(std::move(*it));
            it = timers.erase(it);
        } else {
            ++it;
        }
    }
    for (const Timer& timer : due) timer.fn();
    std::vector<std::shared_ptr<EngineLink>> all;
    all.reserve(links.size());
    for (const auto& entry : links) all.push_back(entry.second);
    for (const auto& link : all) {
        if (!link->open) continue;
        if (link->napping && now >= link->napUntil) {
            link->napping = false;
            UpdateWatch(*link);
        }
        if (link->flooding && !link->floodQueued && now >= link->floodDue) {
            QueueFloodBatch(*link);
            TryWrite(*link);
        }
        if (!link->writes.empty() && (!link->registered || now - link->lastProgress >= WRITE_STALL_BOUND))
            TryWrite(*link);
    }
}

std::shared_ptr<EngineLink> DeviceEngine::Adopt(const internal::TcpSocket& socket, const Behaviour& behaviour) {
    auto link = std::make_shared<EngineLink>(behaviour.clock);
    link->socket = socket;
    link->token = nextToken++;
    link->echo = behaviour.echo;
    link->recorder.SetKeepRecords(behaviour.keepRecords);
    if (!socket.IsValid()) {
        link->open = false;
        return link;
    }
    links[link->token] = link;
    if (!behaviour.greeting.empty()) Post(*link, behaviour.greeting);
    SetPace(*link, behaviour.pace);
    return link;
}

void DeviceEngine::SetPace(EngineLink& link, const ReadPace& pace) {
    link.pace = pace;
    link.pace.chunk = std::min(std::max<std::size_t>(pace.chunk, 1), READ_BUFFER_SIZE);
    link.budgetFrom = SteadyClock::now();
    link.budgetUsed = 0;
    link.napping = false;  // a new pace ends the old one's pause at once
    UpdateWatch(link);
}

void DeviceEngine::UpdateWatch(EngineLink& link) {
    const bool wanted = link.open && link.socket.IsValid() && link.pace.reading && !link.napping;
    if (wanted && !link.registered) {
        link.registered = poller.Add(link.socket.Handle(), link.token);
        link.writeWatched = false;
    } else if (!wanted && link.registered) {
        poller.Remove(link.socket.Handle());
        link.registered = false;
        link.writeWatched = false;
    }
    const bool writable = link.registered && !link.writes.empty();
    if (link.registered && writable != link.writeWatched)
        if (poller.WatchWritable(link.socket.Handle(), link.token, writable)) link.writeWatched = writable;
}

void DeviceEngine::Nap(EngineLink& link, TimePoint until) {
    link.napping = true;
    link.napUntil = until;
    UpdateWatch(link);
}

void DeviceEngine::Service(EngineLink& link) {
    if (!link.open) return;
    if (!link.writes.empty()) TryWrite(link);
    if (link.open && link.registered) Read(link);
}

void DeviceEngine::Read(EngineLink& link) {
    std::size_t wanted = link.pace.chunk;
    const TimePoint now = SteadyClock::now();
    if (const std::uint64_t rate = link.pace.bytesPerSecond; rate != 0) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - link.budgetFrom);
        const std::uint64_t elapsed = static_cast<std::uint64_t>(micros.count());
        const std::uint64_t allowed = elapsed * rate / 1000000;
        if (allowed <= link.budgetUsed) {
            // Until the budget has room for one more byte (at least 1 ms).
            const std::uint64_t due = (link.budgetUsed + 1) * 1000000 / rate;
            const auto ms = std::max<std::uint64_t>((due - elapsed + 999) / 1000, 1);
            Nap(link, now + Millis(static_cast<std::int64_t>(ms)));
            return;
        }
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, allowed - link.budgetUsed));
    }
    const int n = link.socket.ReceiveNow(readBuffer.data(), static_cast<std::int32_t>(wanted));
    if (n == 0) return;
    if (n < 0) {
        Close(link, CloseKind::Orderly, true);  // the library ended it (or it failed): our end too
        return;
    }
    link.budgetUsed += static_cast<std::uint64_t>(n);
    echoBytes.clear();
    link.recorder.OnRead(SteadyClock::now(), reinterpret_cast<const std::uint8_t*>(readBuffer.data()),
                         static_cast<std::size_t>(n), link.echo ? &echoBytes : nullptr);
    if (!echoBytes.empty()) Queue(link, echoBytes, EngineLink::WriteKind::Echo);
    if (link.pace.pause.count() > 0) Nap(link, SteadyClock::now() + link.pace.pause);
}

std::shared_ptr<WriteTicket> DeviceEngine::Post(EngineLink& link, Bytes bytes) {
    return Queue(link, std::move(bytes), EngineLink::WriteKind::Plain);
}

std::shared_ptr<WriteTicket> DeviceEngine::Queue(EngineLink& link, Bytes bytes, EngineLink::WriteKind kind) {
    auto ticket = std::make_shared<WriteTicket>();
    if (!link.open) {
        Settle(ticket, false);
        return ticket;
    }
    if (bytes.empty()) {
        Settle(ticket, true);
        return ticket;
    }
    if (link.writes.empty()) link.lastProgress = SteadyClock::now();
    EngineLink::Write write;
    write.bytes = std::move(bytes);
    write.kind = kind;
    write.ticket = ticket;
    link.writes.push_back(std::move(write));
    TryWrite(link);
    return ticket;
}

void DeviceEngine::TryWrite(EngineLink& link) {
    const auto handle = link.socket.Shared();
    std::size_t floodBatches = 0;
    while (!link.writes.empty() && handle) {
        EngineLink::Write& write = link.writes.front();
        const std::size_t chunk = std::min(write.bytes.size() - write.offset, MAX_SEND);
        const int n = internal::platform::SendNow(*handle, reinterpret_cast<const char*>(write.bytes.data() + write.offset),
                                                  static_cast<std::int32_t>(chunk));
        if (n < 0) {
            FailWrites(link);
            break;
        }
        if (n == 0) break;
        link.lastProgress = SteadyClock::now();
        write.offset += static_cast<std::size_t>(n);
        if (write.offset < write.bytes.size()) continue;
        if (write.kind == EngineLink::WriteKind::Echo) link.echoedBytes += write.bytes.size();
        if (write.kind == EngineLink::WriteKind::Flood) {
            link.floodFrames += write.frames;
            link.floodQueued = false;
            link.floodDue = SteadyClock::now() + link.floodPause;
        }
        const std::shared_ptr<WriteTicket> ticket = std::move(write.ticket);
        link.writes.pop_front();
        Settle(ticket, true);
        // A flood without pause goes on at once, for a few batches a turn: the
        // timers queue the next one in the next turn, after the reads.
        if (link.flooding && !link.floodQueued && link.floodPause.count() == 0 &&
            ++floodBatches < FLOOD_BATCHES_PER_TURN)
            QueueFloodBatch(link);
    }
    if (!link.writes.empty() && SteadyClock::now() - link.lastProgress >= WRITE_STALL_BOUND) FailWrites(link);
    UpdateWatch(link);
}

void DeviceEngine::FailWrites(EngineLink& link) {
    std::deque<EngineLink::Write> failed;
    failed.swap(link.writes);
    for (auto& write : failed) Settle(write.ticket, false);
    // A flood ends at a failed write.
    link.flooding = false;
    link.floodQueued = false;
    UpdateWatch(link);
}

void DeviceEngine::Close(EngineLink& link, CloseKind kind, bool byPeer) {
    if (!link.socket.IsValid()) return;
    link.flooding = false;
    if (link.registered) poller.Remove(link.socket.Handle());
    link.registered = false;
    link.writeWatched = false;
    std::deque<EngineLink::Write> pending;
    pending.swap(link.writes);
    link.floodQueued = false;
    if (kind == CloseKind::Reset) {
        // No shutdown (which would end the stream in order): dropping the last
        // reference closes the handle, and the linger setting turns that into a reset.
        link.socket.SetAbortiveClose();
        link.socket = internal::TcpSocket();
    } else {
        link.socket.Close();
        link.socket = internal::TcpSocket();
    }
    link.open = false;
    link.recorder.OnClosed(SteadyClock::now(), byPeer);
    for (auto& write : pending) Settle(write.ticket, false);
    const std::uint32_t token = link.token;
    links.erase(token);  // may drop the last reference to `link`: nothing touches it after this
}

void DeviceEngine::StartFlood(EngineLink& link, std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite,
                              Millis pause) {
    if (link.floodStarted) return;
    link.floodStarted = true;
    if (!link.open) return;
    link.flooding = true;
    link.floodChannel = channel;
    link.floodId = firstId;
    link.floodPerWrite = std::max<std::size_t>(perWrite, 1);
    link.floodPause = pause;
    QueueFloodBatch(link);
    TryWrite(link);
}

void DeviceEngine::QueueFloodBatch(EngineLink& link) {
    Bytes batch;
    for (std::size_t i = 0; i < link.floodPerWrite; ++i, ++link.floodId) {
        const std::uint32_t frameId = link.floodId & EXTENDED_ID_MASK;
        const Bytes packet = CanPacket(link.floodChannel,
                                       MakeFrame(frameId,
                                                 {static_cast<std::uint8_t>(frameId >> 24),
                                                  static_cast<std::uint8_t>(frameId >> 16),
                                                  static_cast<std::uint8_t>(frameId >> 8),
                                                  static_cast<std::uint8_t>(frameId), 0, 0, 0, 0},
                                                 true),
                                       0);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    if (link.writes.empty()) link.lastProgress = SteadyClock::now();
    EngineLink::Write write;
    write.bytes = std::move(batch);
    write.kind = EngineLink::WriteKind::Flood;
    write.frames = link.floodPerWrite;
    link.writes.push_back(std::move(write));
    link.floodQueued = true;  // the caller writes it (TryWrite)
}

std::shared_ptr<WriteTicket> DeviceEngine::StopFlood(EngineLink& link) {
    link.floodStarted = false;
    link.flooding = false;
    std::shared_ptr<WriteTicket> underWay;
    for (auto it = link.writes.begin(); it != link.writes.end();) {
        if (it->kind != EngineLink::WriteKind::Flood) {
            ++it;
        } else if (it->offset == 0) {
            it = link.writes.erase(it);  // not begun: never reaches the library
        } else {
            // Partly written: finished, so that the stream is not torn.
            it->ticket = std::make_shared<WriteTicket>();
            underWay = it->ticket;
            ++it;
        }
    }
    link.floodQueued = false;
    UpdateWatch(link);
    return underWay;
}

bool DeviceEngine::WatchListener(internal::platform::NativeSocket handle, std::function<void()> onReadable) {
    UnwatchListener();
    if (!poller.Add(handle, LISTENER_TOKEN)) return false;
    listenerHandle = handle;
    onListenerReadable = std::move(onReadable);
    return true;
}

void DeviceEngine::UnwatchListener() {
    if (listenerHandle == internal::platform::INVALID_NATIVE_SOCKET) return;
    poller.Remove(listenerHandle);
    listenerHandle = internal::platform::INVALID_NATIVE_SOCKET;
    onListenerReadable = nullptr;
}

void DeviceEngine::At(TimePoint when, std::function<void()> fn) { timers.push_back(Timer{when, std::move(fn)}); }

}  // namespace canwire::sim
