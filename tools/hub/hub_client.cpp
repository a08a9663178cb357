// HubClient: a served program's queue and writer (see hub_client.h).
// Threading: see hub_client.h.
#include "tools/hub/hub_client.h"

#include <algorithm>
#include <chrono>

#include "tools/common/tool_clock.h"

namespace canwire::hub {

namespace {

// Items taken from the queue for one write: a few kilobytes, so that a write to a
// client that reads slowly commits little that its queue could otherwise drop.
constexpr std::size_t kBatchItems = 256;
// How long the writer waits for an item before it looks at the stop flag again.
constexpr std::int64_t kIdleWaitMs = 100;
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
}

HubClient::~HubClient() {
    Abort();
    if (writer.joinable()) writer.join();
}

int HubClient::ReadNow(char* buffer, std::int32_t capacity) {
    return shared ? internal::platform::ReceiveNow(*shared, buffer, capacity) : -1;
}

void HubClient::StartWriter() { writer = std::thread(&HubClient::WriteLoop, this); }

void HubClient::Post(const HubItem* items, std::size_t count) {
    if (finishing.load() || stopFlag.load()) return;
    queue.PushMany(items, count);
}

void HubClient::Finish() {
    if (finishing.exchange(true)) return;
    HubItem finish;
    finish.kind = ItemKind::Finish;
    queue.Push(finish);
}

void HubClient::Abort() {
    stopFlag.store(true);
    if (shared) shared->Shutdown();
    HubItem finish;  // wakes a writer waiting for items
    finish.kind = ItemKind::Finish;
    queue.Push(finish);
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

void HubClient::WriteLoop() {
    std::vector<HubItem> batch(kBatchItems);
    std::string out;
    bool ended = false;
    while (!ended && !stopFlag.load()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleWaitMs);
        std::size_t n = queue.WaitAndTake(batch.data(), 1, deadline);
        if (n == 0) continue;
        n += queue.TakeMany(batch.data() + 1, batch.size() - 1);
        out.clear();
        bool hold = false;
        std::size_t i = 0;
        for (; i < n && !hold && !ended; ++i) {
            const HubItem& item = batch[i];
            if (item.kind == ItemKind::Finish) {
                ended = true;
                break;
            }
            Encode(item, out);
            hold = item.kind == ItemKind::TextThenHold;
        }
        if (!out.empty() && !WriteAll(out)) {
            writeFailed.store(true);
            break;
        }
        if (hold) {
            // The rest of the batch waits for the pause; nothing new overtakes it.
            tools::SleepMs(kHoldAfterMs);
            std::string rest;
            for (; i < n; ++i) {
                if (batch[i].kind == ItemKind::Finish) {
                    ended = true;
                    break;
                }
                Encode(batch[i], rest);
            }
            if (!rest.empty() && !WriteAll(rest)) {
                writeFailed.store(true);
                break;
            }
        }
    }
    if (ended && !stopFlag.load() && shared) shared->ShutdownSend();
    writerEnded.store(true);
    if (wake) wake();
}

}  // namespace canwire::hub
