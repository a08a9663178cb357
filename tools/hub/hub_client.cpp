// HubClient: a served program's queue and writer (see hub_client.h).
// Threading: see hub_client.h.
#include "tools/hub/hub_client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/common/tool_clock.h"

namespace canwire::hub {

namespace {

// Items taken from the queue for one write: a few kilobytes, so that a write to a
// client that reads slowly commits little that its queue could otherwise drop.
constexpr std::size_t kBatchItems = 256;
// How long the writer waits for an item before it looks at the stop flag again.
constexpr std::int64_t kIdleWaitMs = 100;
// Posts closer together than this are a stream: they go to the writer, which
// writes them in batches; a post after a quieter moment is written at once.
constexpr std::int64_t kStreamGapMicros = 500;
// The longest single wait for room in the socket.
constexpr std::int32_t kRoomWaitMs = 50;

}  // namespace

const char* ProtocolName(Protocol protocol) {
    return protocol == Protocol::Device ? "device protocol" : "socketcand";
}

HubClient::HubClient(const TcpSocket& socket_, Protocol protocol_, std::uint32_t number_,
                     std::int32_t linkTimeoutMs_, std::function<void()> wake_)
    : socket(socket_),
      shared(socket_.Shared()),
      protocol(protocol_),
      number(number_),
      linkTimeoutMs(linkTimeoutMs_),
      peer(std::string(socket_.ip) + ":" + std::to_string(socket_.port)),
      wake(std::move(wake_)) {}

HubClient::~HubClient() {
    Abort();
    if (writer.joinable()) writer.join();
}

int HubClient::ReadNow(char* buffer, std::int32_t capacity) {
    return shared ? platform::ReceiveNow(*shared, buffer, capacity) : -1;
}

void HubClient::StartWriter() {
    writer = std::thread(&HubClient::WriteLoop, this);
    writerStarted.store(true);
}

void HubClient::Post(const HubItem* items, std::size_t count) {
    if (count == 0 || finishing.load() || stopFlag.load()) return;
    const std::int64_t now = tools::NowMicros();
    const bool quiet = now - lastPostMicros.exchange(now) >= kStreamGapMicros;
    bool atOnce = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        atOnce = quiet && !busy && queue.empty() && pending.empty() && writerStarted.load();
        for (std::size_t i = 0; atOnce && i < count; ++i) atOnce = items[i].kind == ItemKind::Packet ||
                                                                    items[i].kind == ItemKind::Text;
        if (atOnce) {
            busy = true;
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (queue.size() >= QUEUE_ITEMS) {
                    queue.pop_front();
                    dropped.fetch_add(1);
                }
                queue.push_back(items[i]);
            }
        }
    }
    if (atOnce) {
        WriteAtOnce(items, count);
    } else {
        ready.notify_one();
    }
}

void HubClient::WriteAtOnce(const HubItem* items, std::size_t count) {
    thread_local std::string out;
    out.clear();
    for (std::size_t i = 0; i < count; ++i) Encode(items[i], out);
    std::size_t done = 0;
    bool failed = false;
    if (!out.empty() && shared) {
        const int took = platform::SendNow(*shared, out.data(), static_cast<std::int32_t>(out.size()));
        failed = took < 0;
        done = took > 0 ? static_cast<std::size_t>(took) : 0;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        busy = false;
        if (!failed && done < out.size()) pending.assign(out, done, std::string::npos);
    }
    if (failed) {
        writeFailed.store(true);
        stopFlag.store(true);
    }
    ready.notify_one();
    if (failed && wake) wake();
}

void HubClient::Finish() {
    if (finishing.exchange(true)) return;
    HubItem finish;
    finish.kind = ItemKind::Finish;
    {
        std::lock_guard<std::mutex> guard(mutex);
        queue.push_back(finish);
    }
    ready.notify_one();
}

void HubClient::Abort() {
    stopFlag.store(true);
    if (shared) shared->Shutdown();
    {
        std::lock_guard<std::mutex> guard(mutex);  // no writer misses the stop
    }
    ready.notify_all();
}

bool HubClient::WriteAll(const std::string& bytes) {
    if (!shared) return false;
    std::size_t done = 0;
    std::int64_t lastProgress = tools::NowMs();
    while (done < bytes.size()) {
        if (stopFlag.load()) return false;
        const int took = platform::SendNow(*shared, bytes.data() + done, static_cast<std::int32_t>(bytes.size() - done));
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
        const platform::NativeSocket handle = shared->Native();
        bool writable = false;
        if (platform::WaitWritable(&handle, 1, &writable, kRoomWaitMs) < 0) return false;
    }
    return true;
}

void HubClient::WriteLoop() {
    std::vector<HubItem> batch;
    std::string out;
    bool ended = false;
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended && !stopFlag.load()) {
        ready.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                       [&] { return stopFlag.load() || (!busy && (!queue.empty() || !pending.empty())); });
        if (stopFlag.load()) break;
        if (busy || (queue.empty() && pending.empty())) continue;
        busy = true;
        out.swap(pending);
        pending.clear();
        const std::size_t n = std::min(queue.size(), kBatchItems);
        batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        lock.unlock();

        bool hold = false;
        std::size_t i = 0;
        for (; i < n && !hold; ++i) {
            if (batch[i].kind == ItemKind::Finish) {
                ended = true;
                break;
            }
            Encode(batch[i], out);
            hold = batch[i].kind == ItemKind::TextThenHold;
        }
        bool ok = out.empty() || WriteAll(out);
        out.clear();
        if (ok && hold && !ended) {
            // The rest waits for the pause, and so does everything posted meanwhile
            // (the turn is held): nothing overtakes the answer.
            tools::SleepMs(kHoldAfterMs);
            for (; i < n; ++i) {
                if (batch[i].kind == ItemKind::Finish) {
                    ended = true;
                    break;
                }
                Encode(batch[i], out);
            }
            ok = out.empty() || WriteAll(out);
            out.clear();
        }
        lock.lock();
        busy = false;
        if (!ok) {
            writeFailed.store(true);
            break;
        }
    }
    lock.unlock();
    if (ended && !stopFlag.load() && shared) shared->ShutdownSend();
    writerEnded.store(true);
    if (wake) wake();
}

}  // namespace canwire::hub
