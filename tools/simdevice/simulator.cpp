// Simulator: the event loop of canwire-sim (see simulator.h for the design).
// Threading: see simulator.h.
#include "tools/simdevice/simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "protocol/can_codec.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/tool_clock.h"

namespace canwire::sim {

namespace {

constexpr int kListenBacklog = 128;
constexpr int kReadBufferSize = 65536;
// Fair reading: in one loop turn a connection is read once, at most this many bytes
// (about 170 frames), the connections read least recently first, and the turn
// moves on to its timers once reading has taken kTurnReadMicros; connections not
// read stay readable and go first in the next turn. So a host that sends now and
// then is served within about one turn however many others flood (each frame a
// flood brings is echoed to every host, so one turn's reads can mean many writes).
constexpr int kReadQuantum = 4096;
constexpr std::int64_t kTurnReadMicros = 10000;
// A failed accept (the process out of descriptors, say) leaves the connection
// waiting and the listener readable: the listener is left out of the wait this
// long before the next try, rather than tried again at once, turn after turn.
constexpr std::int64_t kAcceptRetryMs = 100;
// While accepts keep failing, the line on the error stream comes at most this often.
constexpr std::int64_t kAcceptNoteEveryMs = 60000;
// Longest wait of one loop turn: the resolution of the timers (generated rates,
// injections, drops, the duration); sockets and the wake-up end a wait at once.
constexpr std::int32_t kIdleWaitMs = 5;
constexpr std::int32_t kBusyWaitMs = 1;
// How long the simulator keeps reading after its count is reached, so that the
// last frames reach the host before the connection closes.
constexpr std::int64_t kLingerMs = 500;
// At the end, how long the writers may take to hand their queues to the sockets.
constexpr std::int64_t kFlushMs = 1000;
// Connecting role: pause before connecting again after a failure or a loss, and
// the longest one connect attempt may take before it is cut short.
constexpr std::int64_t kReconnectMs = 500;
constexpr std::int64_t kConnectBoundMs = 3000;
// Frames generated for a channel in one turn at most, at "as fast as possible";
// generating waits while a connection of the device has this much queued, so that
// the fastest rate follows what the hosts take.
constexpr std::uint64_t kBurst = 64;
constexpr std::size_t kFastBacklog = 256 * 1024;
// Poller tokens of the wake-up and the listener; links use their numbers (1, 2, ...).
constexpr std::uint32_t kWakeToken = 0xFFFFFFFFu;
constexpr std::uint32_t kListenerToken = 0xFFFFFFFEu;

std::int64_t SecondsToMs(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

}  // namespace

Simulator::Simulator(const SimOptions& options_, const std::atomic<bool>& stop_, std::FILE* out_, std::FILE* err_)
    : options(options_), stop(stop_), out(out_), err(err_), noiseSeed(options_.seed) {
    const std::size_t deviceCount = options.listen ? 1 : options.devices;
    for (std::size_t d = 0; d < deviceCount; ++d) {
        Device device;
        for (std::size_t c = 0; c < options.channels.size(); ++c) {
            tools::Pattern pattern = options.pattern;
            // Each channel and device draws its own random sequence from the seed.
            pattern.seed = options.pattern.seed + static_cast<std::uint32_t>(d * 16 + c);
            device.generators.emplace_back(pattern);
            device.generated.push_back(0);
        }
        devices.push_back(std::move(device));
    }
    wantsConnection.assign(deviceCount, !options.listen);
    connectAtMs.assign(deviceCount, 0);
}

Simulator::~Simulator() {
    StopConnector();
    for (auto& link : links) link->writer->Abort();
    for (auto& link : closing) link->writer->Abort();
    for (auto& link : links) link->socket.Close();
    for (auto& link : closing) link->socket.Close();
    CloseListener();
}

void Simulator::Log(const std::string& line) const {
    if (out == nullptr) return;
    std::fprintf(out, "canwire-sim: %s\n", line.c_str());
    std::fflush(out);
}

bool Simulator::Start(std::string& error) {
    startMs = tools::NowMs();
    deviceClock = SimClock(options.clock, std::chrono::steady_clock::now());
    if (!wake.IsValid() || !poller.IsValid() || !poller.Add(wake.Handle(), kWakeToken)) {
        error = "cannot create the wake-up signal or the poller";
        return false;
    }
    if (!options.listen) {
        connectNotBeforeMs = options.refuseSeconds > 0 ? startMs + SecondsToMs(options.refuseSeconds) : 0;
        connector = std::thread(&Simulator::ConnectLoop, this);
        return true;
    }
    if (!OpenListenSocket(options.port)) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + " (in use?)";
        return false;
    }
    boundPort = listener.LocalPort();
    if (!options.portFile.empty()) {
        std::FILE* file = std::fopen(options.portFile.c_str(), "w");
        if (file == nullptr) {
            CloseListener();
            error = "cannot write the port file '" + options.portFile + "'";
            return false;
        }
        std::fprintf(file, "%u\n", boundPort.load());
        std::fclose(file);
    }
    Log("listening on " + options.address + ":" + std::to_string(boundPort.load()));
    if (options.refuseSeconds > 0) {
        refuseUntilMs = startMs + SecondsToMs(options.refuseSeconds);
        CloseListener();
        Log("refusing connections for " + std::to_string(options.refuseSeconds) + " s");
    }
    return true;
}

bool Simulator::OpenListenSocket(std::uint16_t port) {
    if (listener.Create() == 0 && listener.Bind(port, options.address.c_str()) == 0 &&
        listener.Listen(kListenBacklog) == 0)
        return true;
    CloseListener();
    return false;
}

void Simulator::CloseListener() {
    if (listenerWatched) poller.Remove(listener.Handle());
    listenerWatched = false;
    listener.Close();
}

void Simulator::WatchListener() {
    const bool wanted = listener.IsValid() && (acceptRetryMs == 0 || tools::NowMs() >= acceptRetryMs);
    if (wanted == listenerWatched) return;
    if (wanted) {
        listenerWatched = poller.Add(listener.Handle(), kListenerToken);
    } else {
        poller.Remove(listener.Handle());
        listenerWatched = false;
    }
}

bool Simulator::ListenerReadable() {
    if (!listenerWatched) return false;
    readyTokens.resize(watchedLinks.size() + 2);
    const int n = poller.Wait(readyTokens.data(), readyTokens.size(), 0);
    const auto end = readyTokens.begin() + (n > 0 ? n : 0);
    return std::find(readyTokens.begin(), end, kListenerToken) != end;
}

void Simulator::OpenListener(std::int64_t now) {
    if (listener.IsValid()) return;
    if (!OpenListenSocket(boundPort)) {
        refuseUntilMs = now + 100;  // the port is still held: try again shortly
        return;
    }
    if (options.verbose) Log("accepting connections again");
}

void Simulator::Accept(std::int64_t now) {
    // Every connection waiting is taken in one turn (a listener readable again
    // after each accept has another), so that a burst of hosts is not held to one
    // accept per turn.
    for (int turn = 0; turn < kListenBacklog && listener.IsValid(); ++turn) {
        if (turn > 0 && !ListenerReadable()) return;
        if (!AcceptOne(now)) return;
    }
}

void Simulator::AcceptFailed(std::int64_t now) {
    acceptRetryMs = now + kAcceptRetryMs;
    ++acceptFailures;
    if (lastAcceptNoteMs >= 0 && now - lastAcceptNoteMs < kAcceptNoteEveryMs) return;
    lastAcceptNoteMs = now;
    if (err == nullptr) return;
    std::fprintf(err,
                 "canwire-sim: cannot accept a connection with %zu open (out of file descriptors? see ulimit -n): "
                 "new hosts wait, tried again every %lld ms (%llu failed so far)\n",
                 links.size(), static_cast<long long>(kAcceptRetryMs),
                 static_cast<unsigned long long>(acceptFailures));
    std::fflush(err);
}

bool Simulator::AcceptOne(std::int64_t now) {
    internal::TcpSocket client;
    if (listener.Accept(client) != 0) {
        AcceptFailed(now);
        return false;
    }
    if (acceptFailures > 0 && acceptRetryMs != 0) {
        acceptRetryMs = 0;
        if (options.verbose) Log("accepting connections again");
    }
    // The wake-up, the listener and the links share one wait.
    if (links.size() + 2 >= internal::platform::MAX_WAIT_HANDLES) {
        Log("connection from " + std::string(client.ip) + " refused: " + std::to_string(links.size()) +
            " connections are the most one simulator serves");
        client.Close();
        return true;
    }
    AddLink(client, 0, now);
    return true;
}

void Simulator::ConnectLoop() {
    std::unique_lock<std::mutex> lock(connectMutex);
    while (!connectorStop) {
        const std::int64_t now = tools::NowMs();
        std::int64_t next = now + 1000;
        std::size_t device = wantsConnection.size();
        for (std::size_t d = 0; d < wantsConnection.size(); ++d) {
            if (!wantsConnection[d]) continue;
            const std::int64_t at = std::max(connectAtMs[d], connectNotBeforeMs);
            if (at <= now) {
                device = d;
                break;
            }
            next = std::min(next, at);
        }
        if (device == wantsConnection.size()) {
            connectChanged.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(next - now, 1)));
            continue;
        }
        internal::TcpSocket socket;
        bool ok = socket.Create() == 0;
        connecting = socket;
        connectingSinceMs = now;
        lock.unlock();
        ok = ok && socket.Connect(options.address.c_str(), options.port) == 0;
        lock.lock();
        connecting = internal::TcpSocket();
        connectingSinceMs = -1;
        if (connectorStop) {
            socket.Close();
            break;
        }
        if (ok) {
            wantsConnection[device] = false;
            connected.emplace_back(socket, device);
            wake.Signal();
        } else {
            socket.Close();
            connectAtMs[device] = tools::NowMs() + kReconnectMs;
        }
    }
}

void Simulator::StopConnector() {
    {
        std::lock_guard<std::mutex> lock(connectMutex);
        connectorStop = true;
        connecting.Close();  // a connect under way fails at once
        connectChanged.notify_all();
    }
    if (connector.joinable()) connector.join();
    std::lock_guard<std::mutex> lock(connectMutex);
    for (auto& entry : connected) entry.first.Close();
    connected.clear();
}

void Simulator::AddLink(const internal::TcpSocket& socket, std::size_t device, std::int64_t now) {
    if (!poller.Add(socket.Handle(), linksOpened + 1)) {
        Log("connection from " + std::string(socket.ip) + " refused: the poller does not take it");
        internal::TcpSocket refused = socket;
        refused.Close();
        return;
    }
    auto link = std::make_unique<Link>();
    link->socket = socket;
    link->peer = std::string(socket.ip) + ":" + std::to_string(socket.port);
    link->stream = std::make_unique<internal::PeerStream>(link->peer);
    link->writer = std::make_unique<LinkWriter>(socket, [this] { wake.Signal(); });
    link->clock = options.clockPerConnection ? SimClock(options.clock, std::chrono::steady_clock::now()) : deviceClock;
    link->device = device;
    link->number = ++linksOpened;
    link->openedMs = now;
    ++devices[device].openLinks;
    if (devices[device].generateFromMs < 0) devices[device].generateFromMs = now + options.startDelayMs;
    if (options.verbose || !options.listen)
        Log("connection " + std::to_string(link->number) + " open, " +
            (options.listen ? "from " : "device " + std::to_string(device) + " to ") + link->peer);
    watchedLinks[link->number] = link.get();
    std::lock_guard<std::mutex> lock(linksMutex);
    links.push_back(std::move(link));
}

void Simulator::CloseLink(Link& link, const char* why, LinkEnd end, std::int64_t now) {
    if (!link.open) return;
    link.open = false;
    // Out of the wait while its socket is still open (the link holds it until reaped).
    poller.Remove(link.socket.Handle());
    watchedLinks.erase(link.number);
    const bool fault = end == LinkEnd::Fault;
    // A fault drop or the host's end hands over what was queued first and then ends
    // the stream in order, as a device that closes after its last frame: a host that
    // ends its side reads on until the device ends, so the echoes of its last frames
    // still reach it. A failed write shuts the socket down at once.
    if (end == LinkEnd::WriteFailed) {
        link.writer->Abort();
    } else {
        link.writer->Finish();
    }
    --devices[link.device].openLinks;
    if (options.verbose || fault)
        Log("connection " + std::to_string(link.number) + " closed: " + why);
    if (fault) {
        ++faultDrops;
        if (options.refuseSeconds > 0) {
            refuseUntilMs = now + SecondsToMs(options.refuseSeconds);
            if (options.listen) CloseListener();
        }
    }
    if (!options.listen) {
        std::lock_guard<std::mutex> lock(connectMutex);
        wantsConnection[link.device] = true;
        connectAtMs[link.device] = now + kReconnectMs;
        connectNotBeforeMs = std::max(connectNotBeforeMs, refuseUntilMs);
        connectChanged.notify_all();
    }
}

bool Simulator::Write(Link& link, const Bytes& packet, bool isFrame) {
    if (!link.open) return false;
    Bytes bytes;
    const Bytes* what = &packet;
    if (options.noise > 0) {
        bytes = NoiseBytes(options.noise, noiseSeed++);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        what = &bytes;
    }
    // A refused post (the writer failed, or the host has read nothing for the
    // whole queue) closes the link at the loop's next look at its writers.
    // The loop wakes the writers once a turn (WakeWriters), not once a packet.
    if (!link.writer->Post(*what, false)) return false;
    link.wakeDue = true;
    if (isFrame) ++link.framesWritten;
    if (isFrame && options.dropAfterFrames != 0 && link.framesWritten >= options.dropAfterFrames)
        CloseLink(link, ("dropped after " + std::to_string(link.framesWritten) + " frames").c_str(),
                  LinkEnd::Fault, tools::NowMs());
    return true;
}

void Simulator::Broadcast(std::size_t device, const Bytes& packet, bool isFrame, Link* only) {
    if (only != nullptr) {
        Write(*only, packet, isFrame);
        return;
    }
    for (auto& link : links)
        if (link->device == device) Write(*link, packet, isFrame);
}

std::size_t Simulator::BroadcastFrame(std::size_t device, std::uint32_t channel, const CanFrame& frame,
                                      const Link* skip) {
    std::size_t written = 0;
    for (auto& link : links)
        if (link->device == device && link->open && link.get() != skip &&
            Write(*link, CanPacket(static_cast<std::uint8_t>(channel), frame, link->clock.Stamp()), true))
            ++written;
    return written;
}

const std::vector<std::uint32_t>* Simulator::LinkedGroup(std::uint32_t channel) const {
    for (const auto& group : options.links)
        if (std::find(group.begin(), group.end(), channel) != group.end()) return &group;
    return nullptr;
}

void Simulator::ForwardFrame(Link& from, std::uint32_t channel, CanFrame frame) {
    frame.sendMode = 0;
    if (const auto* group = LinkedGroup(channel)) {
        // Every node on the bus receives it but its sender: the group's other
        // channels on every connection, and the sending channel on the device's
        // other connections (a second host on that channel is a second node).
        // Example: --link 0,1, hosts A and B, A sends on 0: B gets it on 0 and 1,
        // A on 1 only.
        for (std::uint32_t other : *group) {
            if (other != channel) {
                ++echoed;
                BroadcastFrame(from.device, other, frame);
            } else if (BroadcastFrame(from.device, other, frame, &from) > 0) {
                ++echoed;
            }
        }
        return;
    }
    if (!options.echo) return;
    ++echoed;
    BroadcastFrame(from.device, channel, frame);
}

void Simulator::HandlePacket(Link& link, const internal::Packet& packet) {
    if (packet.Type() == internal::PT_HEARTBEAT) {
        ++heartbeats;
        if (options.verbose)
            Log("connection " + std::to_string(link.number) + " heartbeat (" + std::to_string(heartbeats) +
                " so far; frames received " + ChannelCounts() + ")");
        return;
    }
    if (packet.Type() != internal::PT_CAN || packet.size < internal::CAN_PACKET_SIZE) return;
    CanFrame frame{};
    std::uint32_t channel = 0;
    internal::DecodeCanPacket(packet.Data(), frame, channel);
    if (internal::IsErrorPacket(packet.Data()) || channel >= options.channelCount) {
        ++framesIgnored;
        if (options.verbose)
            Log("connection " + std::to_string(link.number) + " ignored frame for channel " + std::to_string(channel));
        return;
    }
    ++framesReceived[channel];
    if (options.verbose)
        Log("connection " + std::to_string(link.number) + " can" + std::to_string(channel) + " " +
            tools::FormatFrame(frame));
    ForwardFrame(link, channel, frame);
}

void Simulator::ReadFairly(std::vector<Link*>& ready, std::int64_t now) {
    // Least recently read first; among equals (all new) the order of opening.
    std::sort(ready.begin(), ready.end(), [](const Link* a, const Link* b) {
        return a->lastReadTurn != b->lastReadTurn ? a->lastReadTurn < b->lastReadTurn : a->number < b->number;
    });
    ++readTurn;
    const std::int64_t from = tools::NowMicros();
    for (Link* link : ready) {
        if (!link->open) continue;
        link->lastReadTurn = readTurn;
        ReadLink(*link, now, kReadQuantum);
        if (tools::NowMicros() - from >= kTurnReadMicros) return;
    }
}

void Simulator::ReadLink(Link& link, std::int64_t now, int maxBytes) {
    readBuffer.resize(kReadBufferSize);
    const int n = link.socket.ReceiveNow(readBuffer.data(), std::min(maxBytes, kReadBufferSize));
    if (n < 0) {
        CloseLink(link, "closed by the host", LinkEnd::HostEnded, now);
        return;
    }
    if (n == 0) return;
    link.stream->Append(reinterpret_cast<const std::uint8_t*>(readBuffer.data()), static_cast<std::size_t>(n));
    // HandlePacket queues writes (and may close the link) but never extracts, so
    // `scratch` stays valid while it runs.
    while (link.open && link.stream->ExtractPackets(scratch) > 0) {
        for (const internal::Packet& packet : scratch) {
            if (!link.open) break;
            HandlePacket(link, packet);
        }
    }
}

void Simulator::Inject(std::size_t device, Link* only) {
    for (const auto& error : options.errors) {
        for (std::uint32_t channel : options.channels) {
            ErrorEvent event = error;
            event.channel = static_cast<std::uint8_t>(channel);
            Broadcast(device, ErrorPacket(event), false, only);
            ++eventsSent;
        }
    }
    for (std::uint32_t i = 0; i < options.reports; ++i) {
        DeviceReport report{};
        Device& d = devices[device];
        report.dword0 = ++d.reportSequence;
        report.dword1 = options.channelCount;
        report.dword2 = only != nullptr ? only->clock.Stamp() : deviceClock.Stamp();
        report.word0 = static_cast<std::uint16_t>(device);
        report.word1 = static_cast<std::uint16_t>(i);
        Broadcast(device, ReportPacket(report), false, only);
        ++eventsSent;
    }
    if (options.serialBytesGiven) {
        Broadcast(device, SerialBytesPacket(options.serialBytes), false, only);
        ++eventsSent;
    }
    if (options.serialTextGiven) {
        Broadcast(device, SerialTextPacket(options.serialText), false, only);
        ++eventsSent;
    }
    for (std::uint32_t i = 0; i < options.markers; ++i) {
        Broadcast(device, MarkerPacket(), false, only);
        ++eventsSent;
    }
}

void Simulator::Generate(std::size_t device, std::int64_t now) {
    Device& d = devices[device];
    if (!options.generate || d.generateFromMs < 0 || now < d.generateFromMs) return;
    if (d.openLinks == 0) return;
    if (options.rate <= 0)
        for (const auto& link : links)
            if (link->device == device && link->open && link->writer->Backlog() > kFastBacklog) return;
    const double elapsedS = static_cast<double>(now - d.generateFromMs) / 1000.0;
    std::vector<CanFrame> frames;
    for (std::size_t c = 0; c < options.channels.size(); ++c) {
        std::uint64_t due = options.rate <= 0 ? d.generated[c] + kBurst
                                              : static_cast<std::uint64_t>(elapsedS * options.rate) + 1;
        if (options.count != 0) due = std::min(due, options.count);
        if (due <= d.generated[c]) continue;
        // Frames that fell behind (a slow turn) are caught up in bursts, not dropped.
        const std::uint64_t n = std::min(due - d.generated[c], kBurst);
        frames.clear();
        for (std::uint64_t i = 0; i < n; ++i) frames.push_back(d.generators[c].Next());
        const auto channel = static_cast<std::uint8_t>(options.channels[c]);
        if (options.noise > 0 || options.dropAfterFrames != 0) {
            // Noise goes between packets, and a drop must fall on an exact frame count.
            for (const CanFrame& frame : frames)
                for (auto& link : links)
                    if (link->device == device && link->open)
                        Write(*link, CanPacket(channel, frame, link->clock.Stamp()), true);
        } else {
            Bytes packets;
            for (auto& link : links) {
                if (link->device != device || !link->open) continue;
                packets.clear();
                const std::uint32_t stamp = link->clock.Stamp();
                for (const CanFrame& frame : frames) {
                    const Bytes packet = CanPacket(channel, frame, stamp);
                    packets.insert(packets.end(), packet.begin(), packet.end());
                }
                if (Write(*link, packets, false)) link->framesWritten += n;
            }
        }
        d.generated[c] += n;
        generatedTotal += n;
        if (firstGeneratedMicros < 0) firstGeneratedMicros = tools::NowMicros();
        lastGeneratedMicros = tools::NowMicros();
    }
}

bool Simulator::CountReached() const {
    if (!options.generate || options.count == 0) return false;
    for (const auto& d : devices)
        for (std::uint64_t n : d.generated)
            if (n < options.count) return false;
    return true;
}

void Simulator::RunTimers(std::int64_t now) {
    for (auto& link : links) {
        if (!link->open) continue;
        if (link->writer->Failed()) {
            CloseLink(*link, "write failed", LinkEnd::WriteFailed, now);
            continue;
        }
        if (options.dropAfterSeconds > 0 && now - link->openedMs >= SecondsToMs(options.dropAfterSeconds)) {
            CloseLink(*link, "dropped after its time", LinkEnd::Fault, now);
            continue;
        }
        if (!link->injected && now - link->openedMs >= options.startDelayMs) {
            link->injected = true;
            Inject(link->device, link.get());
            if (devices[link->device].nextInjectMs == 0 && options.injectEveryMs > 0)
                devices[link->device].nextInjectMs = now + options.injectEveryMs;
        }
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
        if (options.injectEveryMs > 0 && devices[d].nextInjectMs != 0 && now >= devices[d].nextInjectMs) {
            devices[d].nextInjectMs = now + options.injectEveryMs;
            Inject(d, nullptr);
        }
        Generate(d, now);
    }
    if (!options.listen) {
        std::lock_guard<std::mutex> lock(connectMutex);
        // A connect the network does not answer ends after its bound, so that a
        // device comes back soon after the network does.
        if (connectingSinceMs >= 0 && now - connectingSinceMs >= kConnectBoundMs) connecting.Close();
        for (auto& entry : connected) AddLink(entry.first, entry.second, now);
        connected.clear();
    }
}

void Simulator::Wait(std::int32_t waitMs, bool& listenerReady, std::vector<Link*>& ready) {
    WatchListener();
    listenerReady = false;
    ready.clear();
    readyTokens.resize(watchedLinks.size() + 2);  // room for every registered handle
    const int n = poller.Wait(readyTokens.data(), readyTokens.size(), waitMs);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t token = readyTokens[static_cast<std::size_t>(i)];
        if (token == kWakeToken) {
            wake.Drain();
        } else if (token == kListenerToken) {
            listenerReady = true;
        } else if (const auto found = watchedLinks.find(token); found != watchedLinks.end()) {
            ready.push_back(found->second);
        }
    }
}

void Simulator::WakeWriters() {
    for (auto& link : links) {
        if (!link->wakeDue) continue;
        link->wakeDue = false;
        if (link->open) link->writer->Wake();
    }
}

void Simulator::Reap() {
    {
        std::lock_guard<std::mutex> lock(linksMutex);
        for (auto& link : links)
            if (!link->open) closing.push_back(std::move(link));
        links.erase(std::remove(links.begin(), links.end(), nullptr), links.end());
    }
    // A finished writer's thread has ended: dropping it joins at once.
    closing.erase(std::remove_if(closing.begin(), closing.end(), [](const auto& l) { return l->writer->Done(); }),
                  closing.end());
}

void Simulator::Run() {
    std::int64_t countReachedMs = -1;
    const std::int64_t endMs = options.durationSeconds > 0 ? startMs + SecondsToMs(options.durationSeconds) : -1;
    bool listenerReady = false;
    std::vector<Link*> ready;
    while (!stop.load()) {
        std::int64_t now = tools::NowMs();
        if (endMs >= 0 && now >= endMs) break;
        if (countReachedMs < 0 && CountReached()) countReachedMs = now;
        if (countReachedMs >= 0 && now - countReachedMs >= kLingerMs) break;
        if (options.listen && now >= refuseUntilMs) OpenListener(now);

        // Generating at full speed only polls; at a rate, a short wait keeps it smooth.
        const bool busy = options.generate && countReachedMs < 0;
        Wait(!busy ? kIdleWaitMs : options.rate <= 0 ? 0 : kBusyWaitMs, listenerReady, ready);
        now = tools::NowMs();
        // Hosts waiting to be accepted first: one that connected before another
        // host's frame arrived is on the bus when that frame is handed on.
        if (listenerReady) Accept(now);
        ReadFairly(ready, now);
        RunTimers(now);
        WakeWriters();
        Reap();
    }
    StopConnector();
    if (listener.IsValid()) CloseListener();  // nobody new: the wait below watches the links alone
    Drain();
    // Hand the queued bytes to the sockets (each writer ends its stream in order
    // when its queue is empty), and read on until each host has ended its side too,
    // for a bounded time: a socket closed at exit with input unread (a heartbeat that
    // came during the stop) resets the connection, and the host would see a reset
    // where the device ended in order.
    for (auto& link : links)
        if (link->open) link->writer->Finish();
    const std::int64_t flushEnd = tools::NowMs() + kFlushMs;
    auto allDone = [&] {
        for (const auto& link : links)
            if (!link->writer->Done() || link->open) return false;
        return true;
    };
    while (!allDone() && tools::NowMs() < flushEnd) {
        Wait(kIdleWaitMs, listenerReady, ready);
        for (Link* link : ready)
            if (link->open) ReadLink(*link, tools::NowMs(), kReadBufferSize);
    }
    PrintSummary();
}

void Simulator::Drain() {
    // What the hosts wrote before the stop is already here on loopback: count it
    // too, so that the summary matches what they sent. Bounded: at most 1000 reads.
    bool listenerReady = false;
    std::vector<Link*> ready;
    for (int turn = 0; turn < 1000; ++turn) {
        Wait(0, listenerReady, ready);
        if (ready.empty()) return;
        for (Link* link : ready)
            if (link->open) ReadLink(*link, tools::NowMs(), kReadBufferSize);
    }
}

std::size_t Simulator::OpenConnections() const {
    std::lock_guard<std::mutex> lock(linksMutex);
    return static_cast<std::size_t>(std::count_if(links.begin(), links.end(), [](const auto& l) {
        return l && l->open;
    }));
}

std::size_t Simulator::Backlog(std::uint32_t number) const {
    std::lock_guard<std::mutex> lock(linksMutex);
    for (const auto& link : links)
        if (link && link->number == number && link->open) return link->writer->Backlog();
    return 0;
}

std::string Simulator::ChannelCounts() const {
    std::string counts;
    for (std::uint32_t c = 0; c < options.channelCount; ++c)
        counts += (c == 0 ? "can" : ", can") + std::to_string(c) + " " + std::to_string(framesReceived[c]);
    return counts;
}

void Simulator::PrintSummary() const {
    std::uint64_t received = 0;
    for (std::uint32_t c = 0; c < options.channelCount; ++c) received += framesReceived[c];
    const std::string perChannel = ChannelCounts();
    std::string line = std::to_string(linksOpened) + " connection" + (linksOpened == 1 ? "" : "s") + "; received " +
                       std::to_string(heartbeats) + " heartbeat" + (heartbeats == 1 ? "" : "s") + ", " +
                       std::to_string(received) + " frames (" + perChannel + ")";
    if (framesIgnored > 0) line += ", " + std::to_string(framesIgnored) + " ignored";
    line += "; sent " + std::to_string(echoed) + " echoes, " + std::to_string(generatedTotal) + " generated frames";
    if (generatedTotal > 0 && lastGeneratedMicros > firstGeneratedMicros) {
        const double seconds = static_cast<double>(lastGeneratedMicros - firstGeneratedMicros) / 1e6;
        char rate[64];
        std::snprintf(rate, sizeof rate, " in %.3f s (%.0f frames/s)", seconds,
                      static_cast<double>(generatedTotal) / seconds);
        line += rate;
    }
    line += ", " + std::to_string(eventsSent) + " events";
    if (faultDrops > 0) line += "; " + std::to_string(faultDrops) + " dropped by fault";
    Log(line);
}

}  // namespace canwire::sim
