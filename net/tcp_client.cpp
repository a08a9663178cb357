// TcpClient: bounded staggered connect, receive thread, reconnection, whole writes,
// abortive close of a connection given up, graceful close on Stop.
// Threading: see net/tcp_client.h.
//
// Design notes:
// - `current` is the connection Stop ends; the receive thread and Send (through
//   `writer`) hold the same Connection, whose socket keeps the OS handle number
//   alive, so no thread ever touches a number that was closed and handed to
//   another socket. An attempt installs its connection under socketMutex after
//   checking stopFlag there, so Stop either finds it or the attempt drops it; an
//   attempt in progress looks at stopFlag at least every 50 ms.
// - Every connection is reported: NotifyOpened before its first read, NotifyClosed
//   after its last, so the owner never joins one connection's leftover bytes to the
//   next connection's.
// - A connection the library gives up (a failed or stalled write, the link timeout,
//   a reset or an end from the device) is reset, never closed in order: a closed
//   socket keeps retransmitting what it holds, and the device would get those
//   frames long after newer ones on the next connection. What the kernel still held
//   unacknowledged is read first and counted as lost.
#include "net/tcp_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "protocol/ipv4_text.h"
#include "platform/sleep.h"

namespace canwire::internal {

namespace {

// Most connects one attempt keeps in flight at once.
constexpr std::size_t MAX_CONNECTS = 8;
constexpr int ATTEMPT_SLICE_MS = 50;
constexpr int WAIT_FAILURE_PAUSE_MS = 10;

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
    if (!UsableAddress(remoteIp)) {
        Link().Failed(LinkFailure::BadAddress, FailureText(LinkFailure::BadAddress, remoteIp, 0), LinkState::Stopped);
        return false;
    }
    if (HandOver() != nullptr) HandOver()->Open();
    LinkFailure why = LinkFailure::None;
    if (!Attempt(&why)) {
        Link().Failed(why, FailureText(why, Peer(), Link().ConnectTimeoutMs()), LinkState::Stopped);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        receiveEnded = false;
    }
    receiveThread = std::thread(&TcpClient::ReceiveLoop, this);
    return true;
}

bool TcpClient::Stop() {
    stopFlag.store(true);
    if (HandOver() != nullptr) HandOver()->Interrupt();  // a host reading gives the turn back
    ConnectionPtr connection;
    bool draining = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connection = current;
        draining = connected;
    }
    stateChanged.notify_all();  // ends a pause between attempts
    if (draining && connection && receiveThread.joinable()) {
        // What was written goes out before the end of stream; the receive thread
        // keeps reading (and dropping) until the device closes or the bound passes.
        connection->socket->ShutdownSend();
        std::unique_lock<std::mutex> lock(socketMutex);
        stateChanged.wait_for(lock, std::chrono::milliseconds(CLOSE_DRAIN_MS), [this] { return receiveEnded; });
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (current) current->socket->Shutdown();
        current.reset();
        connected = false;
    }
    if (receiveThread.joinable()) receiveThread.join();
    SetWriter(nullptr);
    Link().SetDevices(0);
    Link().SetState(LinkState::Stopped);
    return true;
}

bool TcpClient::Send(const char* data, int length) { return SendTaken(data, length) == length; }

int TcpClient::SendTaken(const char* data_, int length_) {
    std::lock_guard<std::mutex> guard(sendMutex);
    const int skipped = TakeStaleRest(length_);
    const char* const data = data_ + skipped;
    const int length = length_ - skipped;
    if (length == 0) return skipped;
    if (!writer) return skipped;
    platform::SocketError why = platform::SocketError::None;
    const int written = platform::Send(*writer->socket, data, length, &why);
    if (written == length) return skipped + length;
    // Failed, timed out or torn: nothing more may follow on this stream, and none
    // of it may arrive later. The whole packets of a partial write count as taken,
    // so all that the kernel still holds was reported sent (the torn one at most
    // one frame more). (While Stop lets the connection drain, its sending side is
    // closed already and the connection is not given up.)
    if (!stopFlag.load()) writer->GiveUp(FailureOf(why), 0);
    writer.reset();
    return skipped + (written > 0 ? written : 0);
}

int TcpClient::SendNow(const char* data, int length) {
    std::unique_lock<std::mutex> guard(sendMutex, std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // another write is under way: the caller queues behind it
    if (!writer) return -1;
    if (owedBytes > 0 || length <= 0) return 0;  // the rest of a torn packet must go first
    platform::SocketError why = platform::SocketError::None;
    const int written = platform::SendNow(*writer->socket, data, length, &why);
    if (written < 0) {
        // As a failed Send: nothing more on this stream (unless Stop lets it drain).
        if (!stopFlag.load()) writer->GiveUp(FailureOf(why), 0);
        writer.reset();
        return -1;
    }
    if (written > 0 && written < length) {
        owedBytes = length - written;
        owedTo = writer;
    }
    return written;
}

int TcpClient::TakeStaleRest(int length) {
    if (owedBytes == 0) return 0;
    const int stale = owedTo == writer ? 0 : std::min(owedBytes, length);
    owedBytes = 0;
    owedTo.reset();
    return stale;
}

void TcpClient::SetWriter(ConnectionPtr connection) {
    std::lock_guard<std::mutex> guard(sendMutex);
    writer = std::move(connection);
}

void TcpClient::WaitUnlessStopped(int ms) {
    std::unique_lock<std::mutex> lock(socketMutex);
    stateChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopFlag.load(); });
}

bool TcpClient::Attempt(LinkFailure* why) {
    *why = LinkFailure::None;
    Link().SetState(LinkState::Connecting);
    const std::uint32_t target =
        remoteIp.empty() || remoteIp.size() > 31 ? platform::IPV4_NONE : platform::ParseIPv4(remoteIp.c_str());
    if (target == platform::IPV4_NONE) {
        *why = LinkFailure::BadAddress;
        return false;
    }
    LinkFailure failure = LinkFailure::TimedOut;
    platform::SharedSocket winner = ConnectStaggered(target, &failure);
    if (!winner) {
        *why = failure;
        return false;
    }
    if (platform::FinishConnect(*winner) != 0) {
        winner->Abort();
        *why = LinkFailure::Other;
        return false;
    }
    return Install(std::move(winner));
}

platform::SharedSocket TcpClient::ConnectStaggered(std::uint32_t target, LinkFailure* failure) {
    using Clock = std::chrono::steady_clock;
    const int timeoutMs = std::max(1, static_cast<int>(Link().ConnectTimeoutMs()));
    // Spread the connects over the attempt: at most MAX_CONNECTS, at least the stagger apart.
    const auto stagger = std::chrono::milliseconds(std::max(CONNECT_STAGGER_MS, timeoutMs / static_cast<int>(MAX_CONNECTS)));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto nextStart = Clock::now();
    std::vector<platform::SharedSocket> pending;
    std::vector<platform::NativeSocket> handles;
    platform::SharedSocket winner;
    bool done[MAX_CONNECTS] = {};
    platform::SocketError results[MAX_CONNECTS] = {};
    while (!winner) {
        if (stopFlag.load()) {
            *failure = LinkFailure::None;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (now >= nextStart && pending.size() < MAX_CONNECTS) {
            if (!BeginOne(target, &pending, &handles, failure)) break;
            nextStart += stagger;
        }
        auto until = pending.size() < MAX_CONNECTS ? std::min(nextStart, deadline) : deadline;
        until = std::min(until, Clock::now() + std::chrono::milliseconds(ATTEMPT_SLICE_MS));
        const auto waitMs = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        const int finished = platform::PollConnected(handles.data(), handles.size(), done, results,
                                                     static_cast<std::int32_t>(waitMs));
        if (finished < 0) {
            *failure = LinkFailure::Other;
            break;
        }
        if (finished > 0 && !TakeFinished(done, results, &pending, &handles, &winner, failure)) break;
    }
    for (const platform::SharedSocket& socket : pending) socket->Abort();
    return winner;
}

bool TcpClient::BeginOne(std::uint32_t target, std::vector<platform::SharedSocket>* pending,
                         std::vector<platform::NativeSocket>* handles, LinkFailure* failure) {
    platform::SharedSocket socket = platform::CreateTcpSocket();
    if (!socket) {
        *failure = LinkFailure::Other;
        return false;
    }
    const platform::SocketError begun = platform::BeginConnect(*socket, target, remotePort);
    if (begun != platform::SocketError::None) {
        *failure = FailureOf(begun);
        socket->Abort();
        return false;
    }
    handles->push_back(socket->Native());
    pending->push_back(std::move(socket));
    return true;
}

bool TcpClient::TakeFinished(const bool* done, const platform::SocketError* results,
                             std::vector<platform::SharedSocket>* pending, std::vector<platform::NativeSocket>* handles,
                             platform::SharedSocket* winner, LinkFailure* failure) {
    bool answered = false;
    for (std::size_t i = 0; i < handles->size(); ++i) {
        if (!done[i]) continue;
        if (results[i] == platform::SocketError::None) {
            *winner = (*pending)[i];
            pending->erase(pending->begin() + static_cast<std::ptrdiff_t>(i));
            handles->erase(handles->begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
        // A refusal or an unreachable network is an answer: this attempt is over.
        *failure = FailureOf(results[i]);
        answered = true;
    }
    return !answered;
}

bool TcpClient::Install(platform::SharedSocket winner) {
    (void)platform::SetLinkOptions(*winner, Link().Timing());  // the connection works without them
    auto connection = std::make_shared<Connection>(winner);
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
    return true;
}

LinkFailure TcpClient::Serve(const ConnectionPtr& connection) {
    const platform::SocketHandle& socket = *connection->socket;
    const ConnectionSlot slot = NotifyOpened(peerKey.data());
    ReceiveHandOver* const handOver = HandOver() != nullptr && HandOver()->IsValid() ? HandOver() : nullptr;
    platform::SocketError why = platform::SocketError::Other;
    if (handOver != nullptr) {
        serving = connection;
        servingSlot = slot;
        hostSawEnd.store(platform::SocketError::None);
        handOver->Offer(this);
        ReadSharing(socket, slot, *handOver, &why);
        handOver->Withdraw();  // holding the turn: no host reads after this
        serving.reset();
        const platform::SocketError seen = hostSawEnd.load();
        if (seen != platform::SocketError::None && why == platform::SocketError::Closed) why = seen;
    } else {
        ReadAlone(socket, slot, &why);
    }
    NotifyClosed(slot, peerKey.data());
    if (stopFlag.load()) return LinkFailure::None;
    LinkFailure failure = FailureOf(why);
    if (!connection->GiveUp(failure, 0)) {
        std::lock_guard<std::mutex> lock(connection->mutex);
        failure = connection->failure;  // a write gave it up first, and says why
    }
    return failure == LinkFailure::None ? LinkFailure::Other : failure;
}

void TcpClient::ReadAlone(const platform::SocketHandle& socket, ConnectionSlot slot, platform::SocketError* why) {
    char buffer[RECEIVE_CHUNK];
    while (!stopFlag.load()) {
        const int n = platform::Receive(socket, buffer, RECEIVE_CHUNK, why);
        if (n <= 0) return;
        if (!stopFlag.load()) NotifyReceived(slot, peerKey.data(), buffer, n);
    }
    DrainAfterStop(socket);
}

void TcpClient::ReadSharing(const platform::SocketHandle& socket, ConnectionSlot slot, ReceiveHandOver& handOver,
                            platform::SocketError* why) {
    char buffer[RECEIVE_CHUNK];
    for (;;) {
        handOver.TakeTurn();
        if (stopFlag.load()) break;
        // Whatever is there first: a stream in full flow costs one call per read.
        const int n = platform::ReceiveNow(socket, buffer, RECEIVE_CHUNK, why);
        if (n < 0) return;
        if (n > 0) {
            if (!stopFlag.load()) NotifyReceived(slot, peerKey.data(), buffer, n);
            continue;
        }
        switch (platform::WaitInput(socket, handOver.ThreadWake(), -1)) {
            case platform::InputState::Woken: handOver.ThreadWake().Drain(); break;
            case platform::InputState::Failed: platform::SleepMs(WAIT_FAILURE_PAUSE_MS); break;
            default: break;  // input or the end: the next read takes it
        }
    }
    DrainAfterStop(socket);
}

void TcpClient::DrainAfterStop(const platform::SocketHandle& socket) {
    std::vector<char> dropped(DRAIN_CHUNK);
    platform::SocketError why = platform::SocketError::Other;
    while (platform::Receive(socket, dropped.data(), DRAIN_CHUNK, &why) > 0) {
    }
}

int TcpClient::ReadOnce(std::int32_t timeoutMs, platform::WakeSignal& wake) {
    const platform::SocketHandle& socket = *serving->socket;
    switch (platform::WaitInput(socket, wake, timeoutMs)) {
        case platform::InputState::Data: break;
        case platform::InputState::Woken: wake.Drain(); hostReadFilled = false; return 0;
        case platform::InputState::TimedOut: hostReadFilled = false; return 0;
        default: return -1;  // the end (or a failed wait): the receive thread reads it
    }
    char buffer[RECEIVE_CHUNK];
    platform::SocketError why = platform::SocketError::Other;
    const int n = platform::ReceiveNow(socket, buffer, RECEIVE_CHUNK, &why);
    if (n < 0) {
        hostSawEnd.store(why);
        return -1;
    }
    hostReadFilled = n == RECEIVE_CHUNK;
    if (n > 0 && !stopFlag.load()) NotifyReceived(servingSlot, peerKey.data(), buffer, n);
    return n;
}

void TcpClient::ReceiveLoop() {
    using Clock = std::chrono::steady_clock;
    ConnectionPtr connection;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        connection = current;
    }
    while (connection) {
        const auto made = Clock::now();
        // Served even when a stop came first: the connection drains like any other.
        const LinkFailure failure = Serve(connection);
        {
            std::lock_guard<std::mutex> lock(socketMutex);
            connected = false;
        }
        // Keep Send off the ended connection (Stop shuts it down; a loss reset it).
        SetWriter(nullptr);
        if (stopFlag.load()) break;
        std::uint64_t held = 0;
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            held = connection->heldBytes;
        }
        const std::int32_t timeout = failure == LinkFailure::Dead ? Link().LinkTimeoutMs() : 0;
        Link().Lost(failure, FailureText(failure, Peer(), timeout), held, 0, LinkState::Waiting);
        connection.reset();
        // Reconnect at once after a connection that lasted; after one that ended
        // within the pause, and after every failed attempt, pause first.
        if (Clock::now() - made < std::chrono::milliseconds(RETRY_PAUSE_MS)) WaitUnlessStopped(RETRY_PAUSE_MS);
        while (!stopFlag.load()) {
            LinkFailure why = LinkFailure::None;
            if (Attempt(&why)) {
                std::lock_guard<std::mutex> lock(socketMutex);
                connection = current;
                break;
            }
            if (stopFlag.load()) break;
            Link().Failed(why, FailureText(why, Peer(), Link().ConnectTimeoutMs()), LinkState::Waiting);
            WaitUnlessStopped(RETRY_PAUSE_MS);
        }
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        receiveEnded = true;
    }
    stateChanged.notify_all();
}

}  // namespace canwire::internal
