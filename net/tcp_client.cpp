// TcpClient: bounded staggered connect, reads and reconnection on the shared
// client loop, whole writes, abortive close of a connection given up, graceful
// close on Stop.
// Threading: see net/tcp_client.h.
//
// Design notes:
// - `current` is the connection Stop ends; the loop and Send (through `writer`)
//   hold the same Connection, whose socket keeps the OS handle number alive, so no
//   thread ever touches a number that was closed and handed to another socket. An
//   attempt installs its connection under socketMutex after checking stopFlag
//   there, so Stop either finds it or the attempt drops it. Stop posts to the loop,
//   which ends a pause or an attempt under way at once.
// - Every connection is reported: NotifyOpened before its first read, NotifyClosed
//   after its last, so the owner never joins one connection's leftover bytes to the
//   next connection's.
// - A connection the library gives up (a failed or stalled write, the link timeout,
//   a reset or an end from the device) is reset, never closed in order: a closed
//   socket keeps retransmitting what it holds, and the device would get those
//   frames long after newer ones on the next connection. What the kernel still held
//   unacknowledged is read first and counted as lost.
// - The loop never waits on this client: its connect checks look without waiting,
//   its reads take what is there (a few chunks at most per report, so a stream in
//   full flow costs few waits and other connections get their turn), and it drops
//   the writer under writerMutex, never under the send lock a write may hold for
//   its whole bound.
#include "net/tcp_client.h"

#include <algorithm>

#include "protocol/ipv4_text.h"

namespace canwire::internal {

namespace {

// How often an attempt looks at its connects beside the readiness reports (some
// systems report a connect that failed only to a direct look).
constexpr int ATTEMPT_SLICE_MS = 50;
// Reads of one connection per readiness report, each of a full chunk.
constexpr int READS_PER_REPORT = 16;

// Four dotted decimal parts, and not the broadcast address, which no connect reaches:
// "1.2.3" is refused here, never read as 1.2.0.3, a host on another network.
bool UsableAddress(const std::string& text) {
    std::array<std::uint8_t, 4> octets{};
    if (!ParseDottedQuad(text, octets)) return false;
    return octets != std::array<std::uint8_t, 4>{255, 255, 255, 255};
}

}  // namespace

bool TcpClient::Connection::GiveUp(LinkFailure failure_, std::int32_t partialBytes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (givenUp) return false;
    givenUp = true;
    failure = failure_;
    const std::int32_t held = platform::UnacknowledgedBytes(*socket);
    heldBytes = held > partialBytes ? static_cast<std::uint64_t>(held - partialBytes) : 0u;
    socket->Abort();
    return true;
}

TcpClient::TcpClient(const char* remoteIp_, std::uint16_t remotePort_)
    : remoteIp(remoteIp_ ? remoteIp_ : ""), remotePort(remotePort_), peerKey(MakePeerKey(remoteIp.c_str(), remotePort)) {}

TcpClient::~TcpClient() { Stop(); }

std::string TcpClient::Peer() const { return remoteIp + ":" + std::to_string(remotePort); }

bool TcpClient::Start() {
    Stop();
    stopFlag.store(false);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (startsEnded) return false;  // the owner is going away (the state stays Stopped)
    }
    if (!UsableAddress(remoteIp)) {
        Link().Failed(LinkFailure::BadAddress, FailureText(LinkFailure::BadAddress, remoteIp, 0), LinkState::Stopped);
        return false;
    }
    loop = ClientLoop::Shared();
    if (!loop) {
        Link().Failed(LinkFailure::Other, FailureText(LinkFailure::Other, Peer(), 0), LinkState::Stopped);
        return false;
    }
    if (HandOver() != nullptr) HandOver()->Open();
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        startOutcome = StartOutcome::Pending;
        startWhy = LinkFailure::None;
        receiveEnded = false;
    }
    phase = Phase::Idle;
    startsAttempt = true;
    buffer = std::vector<char>(RECEIVE_CHUNK);  // a drain's large buffer is let go
    memberId = loop->Join(this);
    if (memberId == ClientLoop::NO_MEMBER) {
        loop.reset();
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            receiveEnded = true;
        }
        Link().Failed(LinkFailure::Other, FailureText(LinkFailure::Other, Peer(), 0), LinkState::Stopped);
        return false;
    }
    loop->Post(memberId);  // the loop begins the attempt
    StartOutcome outcome = StartOutcome::Pending;
    LinkFailure why = LinkFailure::None;
    {
        // The attempt is bounded by the connect timeout, which the loop keeps.
        std::unique_lock<std::mutex> lock(socketMutex);
        stateChanged.wait(lock, [this] { return startOutcome != StartOutcome::Pending || startsEnded; });
        if (startOutcome == StartOutcome::Pending) {
            // EndStarts: the attempt ends as at a stop, at the loop's next look
            // (a connection made meanwhile is installed only without the stop, so
            // it either wins and the start holds, or is dropped).
            stopFlag.store(true);
            lock.unlock();
            loop->Post(memberId);
            lock.lock();
            stateChanged.wait(lock, [this] { return startOutcome != StartOutcome::Pending; });
        }
        outcome = startOutcome;
        why = startWhy;
    }
    if (outcome == StartOutcome::Made) return true;
    loop->Leave(memberId);
    FinishAfterLeaving();
    loop.reset();
    Link().Failed(why, FailureText(why, Peer(), Link().ConnectTimeoutMs()), LinkState::Stopped);
    return false;
}

void TcpClient::EndStarts() {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        startsEnded = true;
    }
    stateChanged.notify_all();
}

bool TcpClient::Stop() {
    stopFlag.store(true);
    if (HandOver() != nullptr) HandOver()->Interrupt();  // a host reading gives the turn back
    if (loop) {
        loop->Post(memberId);  // ends a pause or an attempt under way
        ConnectionPtr connection;
        bool draining = false;
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            connection = current;
            draining = connected;
        }
        if (draining && connection) {
            // What was written goes out before the end of stream; the loop keeps
            // reading (and dropping) until the device closes or the bound passes.
            connection->socket->ShutdownSend();
            std::unique_lock<std::mutex> lock(socketMutex);
            stateChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return receiveEnded; });
        }
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            if (current) current->socket->Shutdown();  // the loop reads its end at once
            current.reset();
            connected = false;
        }
        loop->Post(memberId);
        {
            // Prompt: a shut-down socket is reported at once, and a leading host
            // gives the turn back at the interrupt. The bound is a safety net only:
            // what the loop did not finish is finished here.
            std::unique_lock<std::mutex> lock(socketMutex);
            stateChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return receiveEnded; });
        }
        loop->Leave(memberId);
        FinishAfterLeaving();
        loop.reset();
    }
    SetWriter(nullptr);
    Link().SetDevices(0);
    Link().SetState(LinkState::Stopped);
    return true;
}

void TcpClient::FinishAfterLeaving() {
    DropPending();
    if (serving) {
        if (loop) loop->Unwatch(*serving->socket);
        if (HandOver() != nullptr) HandOver()->Withdraw();  // waits for a leading host's give-back
        serving->socket->Shutdown();
        NotifyClosed(servingSlot, peerKey.data());
        serving.reset();
    }
    phase = Phase::Ended;
    std::lock_guard<std::mutex> lock(socketMutex);
    receiveEnded = true;
}

bool TcpClient::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpClient::SendTaken(const char* data_, int length_) {
    std::lock_guard<std::mutex> guard(sendMutex);
    ConnectionPtr target;
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        target = writer;
    }
    const int skipped = TakeStaleRest(target, length_);
    const char* const data = data_ + skipped;
    const int length = length_ - skipped;
    if (!target || length == 0) return skipped;
    platform::SocketError why = platform::SocketError::None;
    const int written = platform::Send(*target->socket, data, length, &why);
    if (written == length) {
        WriteDeferred();  // a beat that came during this write
        return skipped + length;
    }
    // The whole packets of a partial write count as taken, so all that the kernel
    // still holds was reported sent (the torn one at most one frame more).
    DropWriter(target, why);
    return skipped + (written > 0 ? written : 0);
}

int TcpClient::SendNow(const char* data, int length) {
    std::unique_lock<std::mutex> guard(sendMutex, std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // another write is under way: the caller queues behind it
    ConnectionPtr target;
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        target = writer;
    }
    if (!target) return -1;
    if (owedBytes > 0 || length <= 0) return 0;  // the rest of a torn packet must go first
    platform::SocketError why = platform::SocketError::None;
    const int written = platform::SendNow(*target->socket, data, length, &why);
    if (written < 0) {
        DropWriter(target, why);  // as a failed Send: nothing more on this stream
        return -1;
    }
    if (written == length) {
        WriteDeferred();
    } else if (written > 0) {
        owedBytes = length - written;
        owedTo = target;
    }
    return written;
}

int TcpClient::TakeStaleRest(const ConnectionPtr& target, int length) {
    if (owedBytes == 0) return 0;
    const int stale = owedTo == target ? 0 : std::min(owedBytes, length);
    owedBytes = 0;
    owedTo.reset();
    return stale;
}

void TcpClient::SendOrDefer(const char* data, int length) {
    {
        std::lock_guard<std::mutex> lock(deferredMutex);
        deferred.assign(data, data + length);  // one beat waiting is enough
    }
    // A writer that holds the lock takes the bytes after its own write.
    std::unique_lock<std::mutex> guard(sendMutex, std::try_to_lock);
    if (guard.owns_lock()) WriteDeferred();
}

void TcpClient::WriteDeferred() {
    if (owedBytes > 0) return;  // the rest of a torn packet goes first, with the next write
    std::vector<char> bytes;
    {
        std::lock_guard<std::mutex> lock(deferredMutex);
        if (deferred.empty()) return;
        bytes.swap(deferred);
    }
    ConnectionPtr target;
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        target = writer;
    }
    if (!target) return;  // no connection: dropped
    const int length = static_cast<int>(bytes.size());
    platform::SocketError why = platform::SocketError::None;
    const int now = platform::SendNow(*target->socket, bytes.data(), length, &why);
    if (now == length) return;
    if (now == 0) {
        // No room: it waits for the next write or beat, unless a newer one came.
        std::lock_guard<std::mutex> lock(deferredMutex);
        if (deferred.empty()) deferred.swap(bytes);
        return;
    }
    if (now > 0) {
        const int rest = platform::Send(*target->socket, bytes.data() + now, length - now, &why);
        if (rest == length - now) return;
    }
    DropWriter(target, why);
}

void TcpClient::DropWriter(const ConnectionPtr& target, platform::SocketError why) {
    // Failed, timed out or torn: nothing more may follow on this stream, and none
    // of it may arrive later. (While Stop lets the connection drain, its sending
    // side is closed already and the connection is not given up.)
    if (!stopFlag.load() && target->GiveUp(FailureOf(why), 0)) target->Poke();
    std::lock_guard<std::mutex> lock(writerMutex);
    if (writer == target) writer.reset();
}

void TcpClient::SetWriter(ConnectionPtr connection) {
    std::lock_guard<std::mutex> lock(writerMutex);
    writer = std::move(connection);
}

void TcpClient::OnReady(std::uint32_t which) {
    if (which < MAX_CONNECTS) {
        if (phase == Phase::Connecting) StepAttempt();
    } else if (which == CONNECTION_WATCH && phase == Phase::Connected) {
        ReadReady();
    }
}

void TcpClient::OnDue() {
    switch (phase) {
        case Phase::Idle:
            if (startsAttempt) BeginAttempt();
            break;
        case Phase::Connecting: StepAttempt(); break;
        case Phase::Pausing:
            if (stopFlag.load()) {
                Ended();
            } else if (Clock::now() >= pauseUntil) {
                BeginAttempt();
            } else {
                loop->WakeAt(memberId, pauseUntil);
            }
            break;
        case Phase::Connected:
            // A stop or a writer shut the socket down: its end is read like any other.
            if (stopFlag.load() || serving->socket->IsShutDown()) ReadReady();
            break;
        case Phase::Ended: break;
    }
}

void TcpClient::PauseUntil(Clock::time_point until) {
    phase = Phase::Pausing;
    pauseUntil = until;
    loop->WakeAt(memberId, until);
}

void TcpClient::Ended() {
    phase = Phase::Ended;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        receiveEnded = true;
    }
    stateChanged.notify_all();
}

void TcpClient::TellStart(StartOutcome outcome, LinkFailure why) {
    startsAttempt = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        startOutcome = outcome;
        startWhy = why;
    }
    stateChanged.notify_all();
}

void TcpClient::BeginAttempt() {
    phase = Phase::Connecting;
    Link().SetState(LinkState::Connecting);
    attempt.target =
        remoteIp.empty() || remoteIp.size() > 31 ? platform::IPV4_NONE : platform::ParseIPv4(remoteIp.c_str());
    if (attempt.target == platform::IPV4_NONE) {
        AttemptFailed(LinkFailure::BadAddress);
        return;
    }
    const int timeoutMs = std::max(1, static_cast<int>(Link().ConnectTimeoutMs()));
    // Spread the connects over the attempt: at most MAX_CONNECTS, at least the stagger apart.
    attempt.stagger =
        std::chrono::milliseconds(std::max(CONNECT_STAGGER_MS, timeoutMs / static_cast<int>(MAX_CONNECTS)));
    const auto now = Clock::now();
    attempt.deadline = now + std::chrono::milliseconds(timeoutMs);
    attempt.nextStart = now;
    attempt.failure = LinkFailure::TimedOut;
    StepAttempt();
}

void TcpClient::StepAttempt() {
    if (stopFlag.load()) {
        DropPending();
        AttemptFailed(LinkFailure::None);
        return;
    }
    // Look at every connect under way, without waiting.
    platform::NativeSocket handles[MAX_CONNECTS];
    std::size_t places[MAX_CONNECTS];
    std::size_t count = 0;
    for (std::size_t i = 0; i < MAX_CONNECTS; ++i) {
        if (!attempt.pending[i]) continue;
        handles[count] = attempt.pending[i]->Native();
        places[count++] = i;
    }
    if (count > 0) {
        bool done[MAX_CONNECTS] = {};
        platform::SocketError results[MAX_CONNECTS] = {};
        const int finished = platform::PollConnected(handles, count, done, results, 0);
        if (finished < 0) {
            DropPending();
            AttemptFailed(LinkFailure::Other);
            return;
        }
        bool answered = false;
        for (std::size_t k = 0; k < count && finished > 0; ++k) {
            if (!done[k]) continue;
            if (results[k] == platform::SocketError::None) {
                platform::SharedSocket winner = std::move(attempt.pending[places[k]]);
                loop->Unwatch(*winner);
                DropPending();
                if (platform::FinishConnect(*winner) != 0) {
                    winner->Abort();
                    AttemptFailed(LinkFailure::Other);
                } else if (!Install(std::move(winner))) {
                    AttemptFailed(LinkFailure::None);
                }
                return;
            }
            // A refusal or an unreachable network is an answer: this attempt is over.
            attempt.failure = FailureOf(results[k]);
            answered = true;
        }
        if (answered) {
            DropPending();
            AttemptFailed(attempt.failure);
            return;
        }
    }
    const auto now = Clock::now();
    if (now >= attempt.deadline) {
        DropPending();
        AttemptFailed(attempt.failure);
        return;
    }
    if (now >= attempt.nextStart && count < MAX_CONNECTS) {
        if (!BeginOne()) {
            DropPending();
            AttemptFailed(attempt.failure);
            return;
        }
        attempt.nextStart += attempt.stagger;
        ++count;
    }
    auto until = count < MAX_CONNECTS ? std::min(attempt.nextStart, attempt.deadline) : attempt.deadline;
    until = std::min(until, now + std::chrono::milliseconds(ATTEMPT_SLICE_MS));
    loop->WakeAt(memberId, until);
}

bool TcpClient::BeginOne() {
    std::size_t place = 0;
    while (place < MAX_CONNECTS && attempt.pending[place]) ++place;
    if (place == MAX_CONNECTS) return true;
    platform::SharedSocket socket = platform::CreateTcpSocket();
    if (!socket) {
        attempt.failure = LinkFailure::Other;
        return false;
    }
    const platform::SocketError begun = platform::BeginConnect(*socket, attempt.target, remotePort);
    if (begun != platform::SocketError::None) {
        attempt.failure = FailureOf(begun);
        socket->Abort();
        return false;
    }
    // Watched for the connect's end; the slice looks at it as well, should the OS
    // not report it.
    (void)loop->Watch(memberId, static_cast<std::uint32_t>(place), *socket, true);
    attempt.pending[place] = std::move(socket);
    return true;
}

void TcpClient::DropPending() {
    for (platform::SharedSocket& socket : attempt.pending) {
        if (!socket) continue;
        if (loop) loop->Unwatch(*socket);
        socket->Abort();
        socket.reset();
    }
}

void TcpClient::AttemptFailed(LinkFailure why) {
    if (startsAttempt) {
        phase = Phase::Ended;
        TellStart(StartOutcome::Failed, why);
        return;
    }
    if (stopFlag.load()) {
        Ended();
        return;
    }
    Link().Failed(why, FailureText(why, Peer(), Link().ConnectTimeoutMs()), LinkState::Waiting);
    PauseUntil(Clock::now() + std::chrono::milliseconds(RETRY_PAUSE_MS));
}

bool TcpClient::Install(platform::SharedSocket winner) {
    (void)platform::SetLinkOptions(*winner, Link().Timing());  // the connection works without them
    auto connection = std::make_shared<Connection>(winner, loop, memberId);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (stopFlag.load()) {
            winner->Abort();
            return false;
        }
        current = connection;
        connected = true;
    }
    SetWriter(connection);
    Link().Made(1);
    Serve(connection);
    return true;
}

void TcpClient::Serve(const ConnectionPtr& connection) {
    madeAt = Clock::now();
    phase = Phase::Connected;
    serving = connection;
    servingSlot = NotifyOpened(peerKey.data());
    hostSawEnd.store(platform::SocketError::None);
    // A connection the OS will not watch could never be read: it ends at once.
    if (!loop->Watch(memberId, CONNECTION_WATCH, *connection->socket, false)) {
        if (startsAttempt) TellStart(StartOutcome::Made, LinkFailure::None);
        EndConnection(platform::SocketError::Other);
        return;
    }
    // Watched first: a host that takes the turn at once finds it watched, to pause.
    if (HandOver() != nullptr && HandOver()->IsValid()) HandOver()->Offer(this);
    if (startsAttempt) TellStart(StartOutcome::Made, LinkFailure::None);
}

void TcpClient::ReadReady() {
    ReceiveHandOver* const handOver = HandOver() != nullptr && HandOver()->IsValid() ? HandOver() : nullptr;
    if (handOver != nullptr && !handOver->BeginRead()) return;  // a host leads and reads
    const platform::SocketHandle& socket = *serving->socket;
    // After a stop request the bytes are only read, in large reads, so that the
    // device can finish and close; nobody wants them any more.
    const bool draining = stopFlag.load();
    if (draining && buffer.size() < static_cast<std::size_t>(DRAIN_CHUNK)) buffer.resize(DRAIN_CHUNK);
    const int capacity = draining ? DRAIN_CHUNK : RECEIVE_CHUNK;
    for (int reads = 0; reads < READS_PER_REPORT; ++reads) {
        platform::SocketError why = platform::SocketError::Other;
        const int n = platform::ReceiveNow(socket, buffer.data(), capacity, &why);
        if (n < 0) {
            EndConnection(why);  // ends the offer; the turn is not handed on
            return;
        }
        if (n > 0 && !draining && !stopFlag.load()) NotifyReceived(servingSlot, peerKey.data(), buffer.data(), n);
        if (n < capacity) break;
    }
    if (handOver != nullptr) handOver->EndRead();
}

void TcpClient::EndConnection(platform::SocketError why) {
    const ConnectionPtr connection = serving;
    loop->Unwatch(*connection->socket);
    if (HandOver() != nullptr && HandOver()->IsValid()) {
        HandOver()->Withdraw();  // holding the turn: no host reads after this
        const platform::SocketError seen = hostSawEnd.load();
        if (seen != platform::SocketError::None && why == platform::SocketError::Closed) why = seen;
    }
    NotifyClosed(servingSlot, peerKey.data());
    serving.reset();
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connected = false;
    }
    // Keep Send off the ended connection (Stop shuts it down; a loss reset it).
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        if (writer == connection) writer.reset();
    }
    if (stopFlag.load()) {
        Ended();
        return;
    }
    LinkFailure failure = FailureOf(why);
    if (!connection->GiveUp(failure, 0)) {
        std::lock_guard<std::mutex> lock(connection->mutex);
        failure = connection->failure;  // a write gave it up first, and says why
    }
    if (failure == LinkFailure::None) failure = LinkFailure::Other;
    std::uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(connection->mutex);
        held = connection->heldBytes;
    }
    const std::int32_t timeout = failure == LinkFailure::Dead ? Link().LinkTimeoutMs() : 0;
    Link().Lost(failure, FailureText(failure, Peer(), timeout), held, 0, LinkState::Waiting);
    // Reconnect at once after a connection that lasted; after one that ended
    // within the pause, and after every failed attempt, pause first.
    const auto now = Clock::now();
    if (now - madeAt < std::chrono::milliseconds(RETRY_PAUSE_MS)) {
        PauseUntil(now + std::chrono::milliseconds(RETRY_PAUSE_MS));
    } else {
        BeginAttempt();
    }
}

int TcpClient::ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) {
    const platform::SocketHandle& socket = *serving->socket;
    switch (platform::WaitInput(socket, wake, timeoutMs)) {
        case platform::InputState::Data: break;
        case platform::InputState::Woken: wake.Drain(); return 0;
        case platform::InputState::TimedOut: return 0;
        default: return -1;  // the end (or a failed wait): the loop reads it
    }
    char chunk[RECEIVE_CHUNK];
    platform::SocketError why = platform::SocketError::Other;
    const int n = platform::ReceiveNow(socket, chunk, RECEIVE_CHUNK, &why);
    if (n < 0) {
        hostSawEnd.store(why);
        return -1;
    }
    if (n > 0 && !stopFlag.load()) NotifyReceived(servingSlot, peerKey.data(), chunk, n);
    return n;
}

void TcpClient::Pause() { loop->Unwatch(*serving->socket); }

void TcpClient::Resume() { (void)loop->Watch(memberId, CONNECTION_WATCH, *serving->socket, false); }

}  // namespace canwire::internal
