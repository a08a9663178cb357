// DeviceLink (see device_link.h). Threading: see device_link.h.
#include "tools/hub/device_link.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "protocol/heartbeat.h"
#include "tools/common/tool_clock.h"

namespace canwire::hub {

namespace {

constexpr std::int64_t kHeartbeatMs = 5000;
// Frames in one write to the device at most (48 KB): a host that sends as fast as
// it can costs the hub a few writes a millisecond, not one per batch of 60.
constexpr std::size_t kWriteFrames = 2048;
// Frames a Send writes at once, at most, when it finds the writer idle and nothing
// queued: a lone frame (or a few) goes out without the writer's wake-up, while a
// flood's batches are the writer's, in large writes.
constexpr std::size_t kWriteNowFrames = 4;
// How long the writer waits for frames before it looks at the stop flag again.
constexpr std::int64_t kIdleWaitMs = 100;
constexpr std::int32_t kServerBacklog = 100;
// How far back (in the device's 100 µs units: one second) a time-stamp estimate is
// held at the one given before; see StampNow.
constexpr std::int32_t kStampSlack = 10000;

std::uint32_t ReadStamp(const std::uint8_t* packet) {
    CanFrame frame{};
    std::uint32_t channel = 0;
    internal::DecodeCanPacket(packet, frame, channel);
    return frame.timestamp;
}

}  // namespace

DeviceLink::DeviceLink(const cli::DeviceOptions& options_, DeviceSink& sink_) : options(options_), sink(sink_) {}

DeviceLink::~DeviceLink() { Stop(); }

void DeviceLink::SetDrained(std::size_t below, std::function<void()> signal) {
    drainedBelow = below;
    drained = std::move(signal);
}

bool DeviceLink::Start(std::string& error) {
    if (options.server) {
        service = std::make_unique<internal::TcpServer>(options.localPort, kServerBacklog);
    } else {
        service = std::make_unique<internal::TcpClient>(options.address.c_str(), options.port);
    }
    service->SetReceiver(this);
    service->SetLink(&link);
    if (!service->Start()) {
        const internal::LinkSnapshot snapshot = link.Snapshot();
        error = options.server ? "cannot listen on port " + std::to_string(options.localPort) + " (in use?)"
                               : "cannot connect to the device at " + options.address + ":" +
                                     std::to_string(options.port) + " (is it running?)";
        if (!snapshot.reason.empty()) error += ": " + snapshot.reason;
        service.reset();
        return false;
    }
    stopFlag.store(false);
    writer = std::thread(&DeviceLink::WriteLoop, this);
    return true;
}

void DeviceLink::Stop() {
    {
        std::lock_guard<std::mutex> guard(outMutex);
        stopFlag.store(true);
    }
    outArrived.notify_all();
    if (writer.joinable()) writer.join();
    if (service) service->Stop();
    service.reset();
    std::lock_guard<std::mutex> guard(streamsMutex);
    streams.clear();
}

bool DeviceLink::WriteNowLocked(const OutPacket* packets, std::size_t count) {
    if (count > kWriteNowFrames || !pending.empty() || !rest.empty() || writerBusy || !service) return false;
    const std::size_t length = count * internal::CAN_PACKET_SIZE;
    const int took = service->SendNow(reinterpret_cast<const char*>(packets[0].data()), static_cast<int>(length));
    if (took <= 0) return false;  // no room, or no connection now: the writer's turn
    const auto written = static_cast<std::size_t>(took);
    framesToDevice.fetch_add(written / internal::CAN_PACKET_SIZE);
    if (written < length) {
        // Torn: the service's next write must begin with the rest, so the writer
        // writes it before anything else.
        rest.assign(reinterpret_cast<const char*>(packets[0].data()) + written, length - written);
        restFrom = written % internal::CAN_PACKET_SIZE;
    }
    return true;
}

void DeviceLink::Send(const OutPacket* packets, std::size_t count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> guard(outMutex);
        if (WriteNowLocked(packets, count)) {
            if (rest.empty()) return;
            count = 0;  // all taken but the rest of a torn frame: the writer is told of it below
        }
        // A full list drops its oldest frames: as many as the new ones need room.
        // Example: 65,530 waiting and 10 new drop the 4 oldest.
        if (count > QUEUE_FRAMES) {
            framesDropped.fetch_add(count - QUEUE_FRAMES);
            packets += count - QUEUE_FRAMES;
            count = QUEUE_FRAMES;
        }
        if (pending.size() + count > QUEUE_FRAMES) {
            const std::size_t excess = pending.size() + count - QUEUE_FRAMES;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(excess));
            framesDropped.fetch_add(excess);
        }
        pending.insert(pending.end(), packets, packets + count);
        queued.store(pending.size());
    }
    outArrived.notify_one();
}

std::uint32_t DeviceLink::StampNow() const {
    std::lock_guard<std::mutex> guard(clockMutex);
    if (lastStamp == 0) return 0;
    const std::int64_t units = (tools::NowMicros() - lastStampMicros) / 100;
    std::uint32_t stamp = lastStamp + static_cast<std::uint32_t>(units);
    // Never earlier than the stamp given before: the estimate runs ahead of the
    // device's next stamp when that one is held up on its way, and a reader that
    // orders by time (the CLI's dump) would show one client's frames out of order.
    // A step back of more than kStampSlack is a new clock (another connection),
    // taken as it is. Example: 1000 given, then an estimate of 990: 1000 again.
    const auto behind = static_cast<std::int32_t>(lastGiven - stamp);
    if (behind > 0 && behind < kStampSlack) stamp = lastGiven;
    lastGiven = stamp;
    return stamp == 0 ? 1 : stamp;  // 0 would say "no time stamp"
}

internal::ConnectionSlot DeviceLink::Opened(const char* peerKey) {
    internal::ConnectionSlot slot = 0;
    {
        std::lock_guard<std::mutex> guard(streamsMutex);
        while (slot < streams.size() && streams[slot]) ++slot;
        if (slot == streams.size()) streams.emplace_back();
        streams[slot] = std::make_unique<internal::PeerStream>(peerKey);
    }
    connections.fetch_add(1);
    sink.DeviceUp(peerKey);
    return slot;
}

void DeviceLink::Received(internal::ConnectionSlot slot, const char* peerKey, const char* data, int length) {
    internal::PeerStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(streamsMutex);
        if (slot < streams.size()) stream = streams[slot].get();
    }
    if (stream == nullptr || length <= 0) return;
    const std::int64_t now = tools::WallMicros();
    stream->Append(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
    const std::string peer = peerKey;
    while (stream->ExtractViews(views) > 0) {
        NoteStamps(views);
        sink.FromDevice(peer, views, now);
    }
}

void DeviceLink::Closed(internal::ConnectionSlot slot, const char* peerKey) {
    {
        std::lock_guard<std::mutex> guard(streamsMutex);
        if (slot < streams.size()) streams[slot].reset();
    }
    connections.fetch_sub(1);
    sink.DeviceDown(peerKey);
}

void DeviceLink::NoteStamps(const std::vector<internal::PacketView>& packets) {
    for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
        if (it->Type() != internal::PT_CAN || it->PayloadLength() < internal::CAN_PAYLOAD_SIZE || internal::IsErrorPacket(it->Data())) continue;
        const std::uint32_t stamp = ReadStamp(it->Data());
        if (stamp == 0) continue;
        std::lock_guard<std::mutex> guard(clockMutex);
        lastStamp = stamp;
        lastStampMicros = tools::NowMicros();
        return;
    }
}

std::int64_t DeviceLink::HeartbeatIfDue(std::int64_t nextHeartbeat) {
    const std::int64_t now = tools::NowMs();
    if (now < nextHeartbeat) return nextHeartbeat;
    // A heartbeat that cannot be sent is dropped, as the library drops it.
    static const auto heartbeat = internal::BuildHeartbeat();
    service->Send(reinterpret_cast<const char*>(heartbeat.data()), static_cast<int>(heartbeat.size()));
    return now + kHeartbeatMs;
}

void DeviceLink::WriteLoop() {
    std::vector<OutPacket> batch;
    std::int64_t nextHeartbeat = tools::NowMs() + kHeartbeatMs;
    while (!stopFlag.load()) {
        const std::int64_t waitMs = std::min(kIdleWaitMs, nextHeartbeat - tools::NowMs());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(waitMs, 1));
        {
            std::unique_lock<std::mutex> lock(outMutex);
            outArrived.wait_until(lock, deadline,
                                  [this] { return !pending.empty() || !rest.empty() || stopFlag.load(); });
            if (stopFlag.load()) break;
            if (pending.empty() && rest.empty() && tools::NowMs() < nextHeartbeat) continue;
            writerBusy = true;  // from here until it is cleared, Send writes nothing itself
            restInHand.swap(rest);
            restInHandFrom = restFrom;
            batch.swap(pending);
            inHand.store(batch.size());
            queued.store(0);
        }
        nextHeartbeat = WriteTaken(batch, nextHeartbeat);
        std::lock_guard<std::mutex> guard(outMutex);
        writerBusy = false;
    }
}

std::int64_t DeviceLink::WriteTaken(std::vector<OutPacket>& batch, std::int64_t nextHeartbeat) {
    // The packets are arrays of 24 bytes without padding: a run of them is written as it is.
    static_assert(sizeof(OutPacket) == internal::CAN_PACKET_SIZE, "packets lie back to back");
    if (!restInHand.empty()) {
        // The frames it ends or holds count once all their bytes are written.
        const int took = service->SendTaken(restInHand.data(), static_cast<int>(restInHand.size()));
        const std::size_t done = (restInHandFrom + static_cast<std::size_t>(std::max(took, 0))) / internal::CAN_PACKET_SIZE;
        const std::size_t all = (restInHandFrom + restInHand.size()) / internal::CAN_PACKET_SIZE;
        framesToDevice.fetch_add(done);
        framesFailed.fetch_add(all - done);
        restInHand.clear();
    }
    nextHeartbeat = HeartbeatIfDue(nextHeartbeat);
    for (std::size_t at = 0; at < batch.size() && !stopFlag.load(); at += kWriteFrames) {
        const std::size_t n = std::min(kWriteFrames, batch.size() - at);
        const int length = static_cast<int>(n * internal::CAN_PACKET_SIZE);
        const int took = service->SendTaken(reinterpret_cast<const char*>(batch[at].data()), length);
        const std::uint64_t whole = took > 0 ? static_cast<std::uint64_t>(took) / internal::CAN_PACKET_SIZE : 0;
        framesToDevice.fetch_add(whole);
        framesFailed.fetch_add(n - whole);
        inHand.fetch_sub(n);
        if (drained && Backlog() < drainedBelow) drained();
        nextHeartbeat = HeartbeatIfDue(nextHeartbeat);
    }
    inHand.store(0);
    batch.clear();
    return nextHeartbeat;
}

}  // namespace canwire::hub
