// HubClient: a served program's queue and writer (see hub_client.h).
// Threading: see hub_client.h.
#include "tools/hub/hub_client.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "tools/common/tool_clock.h"

namespace canwire::hub {

namespace {

// Items taken from the queue for one write: a few kilobytes, so that a write to a
// client that reads slowly commits little that its queue could otherwise drop.
constexpr std::size_t kBatchItems = 256;
// How long the writer waits for an item before it looks at the stop flag again.
constexpr std::int64_t kIdleWaitMs = 100;
// Items a Post writes itself when it finds the queue empty and the writer idle, at most.
constexpr std::size_t kWriteNowItems = 4;
// The longest single wait for room in the socket.
constexpr std::int32_t kRoomWaitMs = 50;

}  // namespace

const char* ProtocolName(Protocol protocol) {
    return protocol == Protocol::Device ? "device protocol" : "socketcand";
}

HubClient::HubClient(const internal::TcpSocket& socket_, Protocol protocol_, std::uint32_t number_,
                     std::int32_t linkTimeoutMs_, std::function<void()> wake_)
    : socket(socket_),
      shared(socket_.Shared()),
      protocol(protocol_),
      number(number_),
      linkTimeoutMs(linkTimeoutMs_),
      peer(std::string(socket_.ip) + ":" + std::to_string(socket_.port)),
      wake(std::move(wake_)) {
    queue.SetCapacity(QUEUE_ITEMS);
    batch.resize(kBatchItems);
}

HubClient::~HubClient() { StopWriter(); }

void HubClient::StopWriter() {
    Abort();
    if (writer.joinable()) writer.join();
}

int HubClient::ReadNow(char* buffer, std::int32_t capacity) {
    return shared ? internal::platform::ReceiveNow(*shared, buffer, capacity) : -1;
}

void HubClient::StartWriter() { writer = std::thread(&HubClient::WriteLoop, this); }

void HubClient::Post(const HubItem* items, std::size_t count, bool mayWriteNow) {
    if (count == 0 || finishing.load() || stopFlag.load()) return;
    // Only a few items into an empty queue are written here: a stream's larger
    // batches are the writer's, so that whoever posts them goes on at once.
    const bool few = mayWriteNow && count <= kWriteNowItems && queue.Size() == 0;
    queue.PushMany(items, count);
    std::unique_lock<std::mutex> lock(writeMutex, std::defer_lock);
    if (few && lock.try_lock()) {
        WriteNowLocked();
        if (carry.empty() && deferred.empty() && queue.Size() == 0) return;  // all of it written
    }
    WakeWriter();
}

void HubClient::WakeWriter() {
    // Once told, the writer looks at everything before it waits again: a stream's
    // posts while it writes cost one exchange each, not a lock and a signal.
    if (workPosted.exchange(true)) return;
    { std::lock_guard<std::mutex> guard(wakeMutex); }  // orders this after the writer's last look
    wakeWriter.notify_one();
}

void HubClient::Finish() {
    if (finishing.exchange(true)) return;
    HubItem finish;
    finish.kind = ItemKind::Finish;
    queue.Push(finish);
    WakeWriter();
}

void HubClient::Abort() {
    stopFlag.store(true);
    if (shared) shared->Shutdown();
    WakeWriter();
}

bool HubClient::WriteAll(const std::string& bytes) {
    if (!shared) return false;
    std::size_t done = 0;
    std::int64_t lastProgress = tools::NowMs();
    while (done < bytes.size()) {
        if (stopFlag.load()) return false;
        const int took = internal::platform::SendNow(*shared, bytes.data() + done, static_cast<std::int32_t>(bytes.size() - done));
        if (took < 0) return false;
        if (took > 0) {
            done += static_cast<std::size_t>(took);
            lastProgress = tools::NowMs();
            continue;
        }
        if (tools::NowMs() - lastProgress >= linkTimeoutMs) {  // it stopped reading
            writeStalled.store(true);
            return false;
        }
        const internal::platform::NativeSocket handle = shared->Native();
        bool writable = false;
        if (internal::platform::WaitWritable(&handle, 1, &writable, kRoomWaitMs) < 0) return false;
    }
    return true;
}

void HubClient::WriteNowLocked() {
    // What the writer still holds goes first: then the writer writes it all.
    if (!carry.empty() || !deferred.empty() || !shared) return;
    const std::size_t n = queue.TakeMany(batch.data(), batch.size());
    encoded.clear();
    std::size_t i = 0;
    // A pause or the end is the writer's to make: from there on the items are its.
    for (; i < n && batch[i].kind != ItemKind::Finish && batch[i].kind != ItemKind::TextThenHold; ++i)
        Encode(batch[i], encoded);
    deferred.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.begin() + static_cast<std::ptrdiff_t>(n));
    if (encoded.empty()) return;
    const int took = internal::platform::SendNow(*shared, encoded.data(), static_cast<std::int32_t>(encoded.size()));
    const std::size_t done = took > 0 ? static_cast<std::size_t>(took) : 0;
    // A write that failed is left whole to the writer, whose own write then fails.
    if (done < encoded.size()) carry.assign(encoded, done, std::string::npos);
}

bool HubClient::WriteBatchLocked(std::size_t n, bool& ended) {
    encoded.clear();
    bool hold = false;
    std::size_t i = 0;
    for (; i < n && !hold; ++i) {
        const HubItem& item = batch[i];
        if (item.kind == ItemKind::Finish) {
            ended = true;
            break;
        }
        Encode(item, encoded);
        hold = item.kind == ItemKind::TextThenHold;
    }
    if (!encoded.empty() && !WriteAll(encoded)) return false;
    if (!hold || ended) return true;
    // The rest of the batch waits for the pause; nothing new overtakes it, since
    // writeMutex is held meanwhile.
    tools::SleepMs(kHoldAfterMs);
    encoded.clear();
    for (; i < n; ++i) {
        if (batch[i].kind == ItemKind::Finish) {
            ended = true;
            break;
        }
        Encode(batch[i], encoded);
    }
    return encoded.empty() || WriteAll(encoded);
}

void HubClient::WriteLoop() {
    bool ended = false;
    bool failed = false;
    while (!ended && !failed && !stopFlag.load()) {
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wakeWriter.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                                [this] { return workPosted.load() || stopFlag.load(); });
            workPosted.store(false);  // before the queue is looked at: a later post tells it again
        }
        // Everything there now, oldest first: what a Post left, then the queue.
        std::lock_guard<std::mutex> guard(writeMutex);
        while (!ended && !failed && !stopFlag.load()) {
            if (!carry.empty()) {
                failed = !WriteAll(carry);
                carry.clear();
                continue;
            }
            std::size_t n = 0;
            if (!deferred.empty()) {
                n = std::min(deferred.size(), batch.size());
                std::copy_n(deferred.begin(), n, batch.begin());
                deferred.erase(deferred.begin(), deferred.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                n = queue.TakeMany(batch.data(), batch.size());
            }
            if (n == 0) break;
            failed = !WriteBatchLocked(n, ended);
        }
    }
    if (failed) writeFailed.store(true);
    if (ended && !failed && !stopFlag.load() && shared) shared->ShutdownSend();
    writerEnded.store(true);
    if (wake) wake();
}

}  // namespace canwire::hub
