// Simulator: the event loop of canwire-sim (see simulator.h for the design).
// Threading: the thread that calls Run; `stop` may be set from any thread.
#include "tools/sim/simulator.h"

#include <algorithm>
#include <cmath>

#include "platform/sleep.h"
#include "protocol/can_codec.h"
#include "tools/common/frame_syntax.h"
#include "tools/common/tool_clock.h"
#include "tools/simdevice/sim_packets.h"

namespace canwire::simtool {

namespace {

constexpr int kListenBacklog = 16;
constexpr int kReadBufferSize = 65536;
// Longest wait of one loop turn: short enough to keep generated rates smooth.
constexpr std::int32_t kIdleWaitMs = 5;
constexpr std::int32_t kBusyWaitMs = 1;
// How long the simulator keeps reading after its count is reached, so that the
// last frames reach the host before the connection closes.
constexpr std::int64_t kLingerMs = 500;
// Connecting role: pause before connecting again after a failure or a loss.
constexpr std::int64_t kReconnectMs = 500;
// Frames written to a connection in one turn at most, at "as fast as possible".
constexpr std::uint64_t kBurst = 64;

// Rounds to the nearest millisecond instead of truncating, so 0.0016 s becomes 2 ms rather than 1.
std::int64_t SecondsToMs(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

}  // namespace

// Builds every Device before any socket exists, so AddLink can index `devices` straight away. The
// listening role has exactly one device, whatever options.devices says, because all its
// connections share one bus.
Simulator::Simulator(const SimOptions& options_, const std::atomic<bool>& stop_, std::FILE* out_)
    : options(options_), stop(stop_), out(out_), noiseSeed(options_.seed) {
    const std::size_t deviceCount = options.listen ? 1 : options.devices;
    for (std::size_t d = 0; d < deviceCount; ++d) {
        Device device;
        // One generator and one counter per entry of options.channels, in the same order; Generate
        // indexes both with the position in that list, not with the channel number. The seed
        // offset d * 16 + c gives device 2, second channel, an offset of 33, and offsets stay
        // distinct while a device has at most 16 channels.
        for (std::size_t c = 0; c < options.channels.size(); ++c) {
            tools::Pattern pattern = options.pattern;
            // Each channel and device draws its own random sequence from the seed.
            pattern.seed = options.pattern.seed + static_cast<std::uint32_t>(d * 16 + c);
            device.generators.emplace_back(pattern);
            device.generated.push_back(0);
        }
        devices.push_back(std::move(device));
    }
}

Simulator::~Simulator() {
    for (auto& link : links) link->socket.Close();
    listener.Close();
}

// Flushes after each line so that a process reading the output through a pipe or a file sees it at
// once.
void Simulator::Log(const std::string& line) const {
    std::fprintf(out, "canwire-sim: %s\n", line.c_str());
    std::fflush(out);
}

// Fixes the time origin first: durations and the initial refusal count from startMs, and frame
// stamps from startMicros. The connecting role stops there, since ConnectDevices opens its sockets
// from the loop.
bool Simulator::Start(std::string& error) {
    startMs = tools::NowMs();
    startMicros = tools::NowMicros();
    if (!options.listen) return true;
    if (!OpenListenSocket(options.port)) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + " (in use?)";
        return false;
    }
    // Asks the socket for the port instead of using options.port: with port 0 the system chooses
    // one, and OpenListener must later bind that same port again.
    boundPort = listener.LocalPort();
    if (!options.portFile.empty()) {
        std::FILE* file = std::fopen(options.portFile.c_str(), "w");
        if (file == nullptr) {
            listener.Close();
            error = "cannot write the port file '" + options.portFile + "'";
            return false;
        }
        std::fprintf(file, "%u\n", boundPort);
        std::fclose(file);
    }
    Log("listening on " + options.address + ":" + std::to_string(boundPort));
    // The listener is opened even when connections are to be refused at first, because that
    // settles the port and lets the port file be written. It is then closed until Run passes
    // refuseUntilMs.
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
    listener.Close();
    return false;
}

// Called in each loop turn of the listening role once refuseUntilMs has passed, so an open
// listener has to be a no-op. A failed bind moves refuseUntilMs 100 ms ahead, which makes Run hold
// off the next try without blocking the loop.
void Simulator::OpenListener(std::int64_t now) {
    if (listener.IsValid()) return;
    if (!OpenListenSocket(boundPort)) {
        refuseUntilMs = now + 100;  // the port is still held: try again shortly
        return;
    }
    if (options.verbose) Log("accepting connections again");
}

void Simulator::CloseListener() { listener.Close(); }

// Takes one connection per turn. Others stay in the backlog and keep the listener readable, so the
// following turns pick them up. Device 0 is the only device of this role.
void Simulator::Accept(std::int64_t now) {
    TcpSocket client;
    if (listener.Accept(client) != 0) return;
    AddLink(client, 0, now);
}

// Tries each device that has no open link, once its own pause and the common refusal time are
// over. nextConnectMs starts at 0, so the first attempt comes at once.
void Simulator::ConnectDevices(std::int64_t now) {
    for (std::size_t d = 0; d < devices.size(); ++d) {
        if (devices[d].openLinks > 0 || now < devices[d].nextConnectMs || now < refuseUntilMs) continue;
        TcpSocket socket;
        if (socket.Create() != 0 || socket.Connect(options.address.c_str(), options.port) != 0) {
            socket.Close();
            devices[d].nextConnectMs = now + kReconnectMs;
            continue;
        }
        // Reads the clock again because Connect may have taken a while, and openedMs drives the
        // start delay and the timed drop.
        AddLink(socket, d, tools::NowMs());
    }
}

// Registers a connected socket as a link of `device`; openLinks goes up here and down in
// CloseLink, and ConnectDevices and Generate rely on it matching the open sockets.
void Simulator::AddLink(const TcpSocket& socket, std::size_t device, std::int64_t now) {
    auto link = std::make_unique<Link>();
    link->socket = socket;
    link->peer = std::string(socket.ip) + ":" + std::to_string(socket.port);
    link->stream = std::make_unique<PeerStream>(link->peer);
    link->device = device;
    link->number = ++linksOpened;
    link->openedMs = now;
    ++devices[device].openLinks;
    // Set by the device's first connection only. A reconnect keeps the old schedule, so frames
    // that came due during the outage are caught up afterwards.
    if (devices[device].generateFromMs < 0) devices[device].generateFromMs = now + options.startDelayMs;
    if (options.verbose || !options.listen)
        Log("connection " + std::to_string(link->number) + " open, " +
            (options.listen ? "from " : "device " + std::to_string(device) + " to ") + link->peer);
    links.push_back(std::move(link));
}

// Closes the socket but leaves the Link in `links`, since callers such as Broadcast and RunTimers
// are iterating over that vector; Run erases closed entries at the end of its turn. The validity
// check makes a second call harmless, so openLinks and faultDrops change once per link. `fault`
// marks a simulated drop, as opposed to a host closing or a failed write.
void Simulator::CloseLink(Link& link, const char* why, bool fault, std::int64_t now) {
    if (!link.socket.IsValid()) return;
    link.socket.Close();
    --devices[link.device].openLinks;
    if (options.verbose || fault)
        Log("connection " + std::to_string(link.number) + " closed: " + why);
    if (fault) {
        ++faultDrops;
        // After a simulated drop the refusal covers everyone: the listener closes, or in the
        // connecting role ConnectDevices holds back all devices until refuseUntilMs.
        if (options.refuseSeconds > 0) {
            refuseUntilMs = now + SecondsToMs(options.refuseSeconds);
            if (options.listen) CloseListener();
        }
    }
    devices[link.device].nextConnectMs = now + kReconnectMs;
}

// Elapsed microseconds divided by 100, so 1.5 s after Start gives 15000. The cast keeps the low 32
// bits, and the stamp wraps after about 4.97 days.
std::uint32_t Simulator::TimeStamp() const {
    return static_cast<std::uint32_t>((tools::NowMicros() - startMicros) / 100);
}

// Sends the whole packet, looping because Send may take only part of it. True means that the bytes
// went out, even if the frame limit then closed the link, so callers that go on using the link
// must check its socket.
bool Simulator::Write(Link& link, const sim::Bytes& packet, bool isFrame) {
    if (!link.socket.IsValid()) return false;
    sim::Bytes bytes;
    const sim::Bytes* what = &packet;
    // Each write gets fresh noise in front of the packet: the seed advances every time, so a run
    // with the same options and the same order of writes repeats the same noise.
    if (options.noise > 0) {
        bytes = sim::NoiseBytes(options.noise, noiseSeed++);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        what = &bytes;
    }
    std::size_t sent = 0;
    while (sent < what->size()) {
        const int n = link.socket.Send(reinterpret_cast<const char*>(what->data() + sent),
                                       static_cast<std::int32_t>(what->size() - sent));
        if (n <= 0) {
            CloseLink(link, "write failed", false, tools::NowMs());
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (isFrame) ++link.framesWritten;
    // The limit is tested after the write, so the frame that reaches it is still delivered: with
    // dropAfterFrames 3, the third frame goes out and then the link closes.
    if (isFrame && options.dropAfterFrames != 0 && link.framesWritten >= options.dropAfterFrames)
        CloseLink(link, ("dropped after " + std::to_string(link.framesWritten) + " frames").c_str(), true,
                  tools::NowMs());
    return true;
}

// Closed links may still be in `links` here; Write turns them away. A write that closes its link
// does not disturb the loop, because nothing is erased until the end of the turn.
void Simulator::Broadcast(std::size_t device, const sim::Bytes& packet, bool isFrame, Link* only) {
    if (only != nullptr) {
        Write(*only, packet, isFrame);
        return;
    }
    for (auto& link : links)
        if (link->device == device) Write(*link, packet, isFrame);
}

void Simulator::HandlePacket(Link& link, const Packet& packet) {
    if (packet.Type() == PT_HEARTBEAT) {
        ++heartbeats;
        if (options.verbose)
            Log("connection " + std::to_string(link.number) + " heartbeat (" + std::to_string(heartbeats) +
                " so far; frames received " + ChannelCounts() + ")");
        return;
    }
    // The size check comes before decoding, which reads a full CAN packet. Other packet types are
    // dropped without being counted.
    if (packet.Type() != PT_CAN || packet.size < CAN_PACKET_SIZE) return;
    CanFrame frame{};
    std::uint32_t channel = 0;
    DecodeCanPacket(packet.Data(), frame, channel);
    // The channel test must come before framesReceived is indexed, as the channel number comes
    // from the host.
    if (IsErrorPacket(packet.Data()) || channel >= options.channelCount) {
        ++framesIgnored;
        if (options.verbose)
            Log("connection " + std::to_string(link.number) + " ignored frame for channel " + std::to_string(channel));
        return;
    }
    ++framesReceived[channel];
    if (options.verbose)
        Log("connection " + std::to_string(link.number) + " can" + std::to_string(channel) + " " +
            tools::FormatFrame(frame));
    if (!options.echo) return;
    frame.sendMode = 0;
    // Counts one echo per received frame, however many connections Broadcast writes it to.
    ++echoed;
    Broadcast(link.device, sim::CanPacket(static_cast<std::uint8_t>(channel), frame, TimeStamp()), true);
}

// Takes at most one buffer per turn from a link, so one busy host cannot hold up the others.
// Negative means the connection is gone, zero means nothing to read now. A packet cut off at the
// end of the read waits in the link's stream for the next one.
void Simulator::ReadLink(Link& link, std::int64_t now) {
    readBuffer.resize(kReadBufferSize);
    const int n = link.socket.ReceiveNow(readBuffer.data(), kReadBufferSize);
    if (n < 0) {
        CloseLink(link, "closed by the host", false, now);
        return;
    }
    if (n == 0) return;
    link.stream->Append(reinterpret_cast<const std::uint8_t*>(readBuffer.data()), static_cast<std::size_t>(n));
    // HandlePacket writes (and may close the link) but never extracts, so `scratch`
    // stays valid while it runs.
    while (link.socket.IsValid() && link.stream->ExtractPackets(scratch) > 0) {
        for (const Packet& packet : scratch) {
            // Handling a packet can close this link, through a failed echo or the frame limit; the
            // rest of the batch is then skipped.
            if (!link.socket.IsValid()) break;
            HandlePacket(link, packet);
        }
    }
}

// Sends the configured events once, to one link or, with `only` null, to all links of the device.
// Every error is repeated for each channel: 2 errors on 3 channels make 6 packets. eventsSent
// counts packets, not the connections they reach.
void Simulator::Inject(std::size_t device, Link* only) {
    for (const auto& error : options.errors) {
        for (std::uint32_t channel : options.channels) {
            sim::ErrorEvent event = error;
            event.channel = static_cast<std::uint8_t>(channel);
            Broadcast(device, sim::ErrorPacket(event), false, only);
            ++eventsSent;
        }
    }
    for (std::uint32_t i = 0; i < options.reports; ++i) {
        DeviceReport report{};
        Device& d = devices[device];
        // The sequence runs on across injections while word1 restarts: with 2 reports, the first
        // round sends 1 and 2, the next 3 and 4, both with word1 0 and 1.
        report.dword0 = ++d.reportSequence;
        report.dword1 = options.channelCount;
        report.dword2 = TimeStamp();
        report.word0 = static_cast<std::uint16_t>(device);
        report.word1 = static_cast<std::uint16_t>(i);
        Broadcast(device, sim::ReportPacket(report), false, only);
        ++eventsSent;
    }
    if (options.serialBytesGiven) {
        Broadcast(device, sim::SerialBytesPacket(options.serialBytes), false, only);
        ++eventsSent;
    }
    if (options.serialTextGiven) {
        Broadcast(device, sim::SerialTextPacket(options.serialText), false, only);
        ++eventsSent;
    }
    for (std::uint32_t i = 0; i < options.markers; ++i) {
        Broadcast(device, sim::MarkerPacket(), false, only);
        ++eventsSent;
    }
}

// Compares how many frames should exist by now with how many were made, so uneven loop turns do
// not change the average rate. Nothing is generated while the device has no open link.
void Simulator::Generate(std::size_t device, std::int64_t now) {
    Device& d = devices[device];
    if (!options.generate || d.generateFromMs < 0 || now < d.generateFromMs) return;
    if (d.openLinks == 0) return;
    const double elapsedS = static_cast<double>(now - d.generateFromMs) / 1000.0;
    for (std::size_t c = 0; c < options.channels.size(); ++c) {
        // The + 1 makes the first frame due at once. At rate 100 and 250 ms, 25 + 1 = 26 frames
        // are due; with 20 generated, 6 follow now. At rate 0 or below, due is always 64 ahead, so
        // each turn writes a full burst until the count caps it: count 100 gives 64, then 36.
        std::uint64_t due = options.rate <= 0 ? d.generated[c] + kBurst
                                              : static_cast<std::uint64_t>(elapsedS * options.rate) + 1;
        if (options.count != 0) due = std::min(due, options.count);
        if (due <= d.generated[c]) continue;
        // Frames that fell behind (a slow turn) are caught up in bursts, not dropped.
        const std::uint64_t n = std::min(due - d.generated[c], kBurst);
        sim::Bytes packets;
        for (std::uint64_t i = 0; i < n; ++i) {
            const sim::Bytes packet = sim::CanPacket(static_cast<std::uint8_t>(options.channels[c]),
                                                     d.generators[c].Next(), TimeStamp());
            packets.insert(packets.end(), packet.begin(), packet.end());
        }
        if (options.noise > 0 || options.dropAfterFrames != 0) {
            // Noise goes between packets, and a drop must fall on an exact frame count.
            for (std::uint64_t i = 0; i < n; ++i) {
                const sim::Bytes one(packets.begin() + static_cast<std::ptrdiff_t>(i * CAN_PACKET_SIZE),
                                     packets.begin() + static_cast<std::ptrdiff_t>((i + 1) * CAN_PACKET_SIZE));
                Broadcast(device, one, true);
            }
        } else {
            // The quick path: one write carries the whole burst. Write is told that it is no
            // frame, as it would add only 1, and the n frames are added here.
            for (auto& link : links) {
                if (link->device != device || !link->socket.IsValid()) continue;
                if (!Write(*link, packets, false)) continue;
                link->framesWritten += n;
            }
        }
        // Counted once per frame, not per connection.
        d.generated[c] += n;
        generatedTotal += n;
        if (firstGeneratedMicros < 0) firstGeneratedMicros = tools::NowMicros();
        lastGeneratedMicros = tools::NowMicros();
    }
}

// True once every channel of every device has generated options.count frames; the count is per
// channel, so 2 devices with 2 channels and count 100 make 400 frames. Without generation or a
// count it is never reached.
bool Simulator::CountReached() const {
    if (!options.generate || options.count == 0) return false;
    for (const auto& d : devices)
        for (std::uint64_t n : d.generated)
            if (n < options.count) return false;
    return true;
}

// Does the work that is due by time: drops first, so that an expired link gets no injection, then
// the first injection of new links, then repeated injections and generated frames per device.
void Simulator::RunTimers(std::int64_t now) {
    for (auto& link : links) {
        if (!link->socket.IsValid()) continue;
        if (options.dropAfterSeconds > 0 && now - link->openedMs >= SecondsToMs(options.dropAfterSeconds)) {
            CloseLink(*link, "dropped after its time", true, now);
            continue;
        }
        // A new link gets its first injection alone, startDelayMs after it opened, so hosts that
        // are already connected do not see it twice. The first link also arms the device's repeat
        // timer, for which 0 means not armed; later links join the running cycle.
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
}

// Each turn checks the end conditions, opens what should be open, waits for readable sockets,
// reads, accepts, runs the timers and finally erases closed links. Whatever ends the loop, the
// pending input is drained before the summary is printed.
void Simulator::Run() {
    std::int64_t countReachedMs = -1;
    const std::int64_t endMs = options.durationSeconds > 0 ? startMs + SecondsToMs(options.durationSeconds) : -1;
    while (!stop.load()) {
        std::int64_t now = tools::NowMs();
        if (endMs >= 0 && now >= endMs) break;
        if (countReachedMs < 0 && CountReached()) countReachedMs = now;
        // Reaching the count does not end the loop at once: reading and echoing go on for
        // kLingerMs.
        if (countReachedMs >= 0 && now - countReachedMs >= kLingerMs) break;

        if (options.listen) {
            if (now >= refuseUntilMs) OpenListener(now);
        } else {
            ConnectDevices(now);
        }
        std::vector<TcpSocket> watched;
        if (listener.IsValid()) watched.push_back(listener);
        for (const auto& link : links) watched.push_back(link->socket);
        std::vector<TcpSocket> ready;
        // Generating at full speed only polls; at a rate, a short wait keeps it smooth.
        const bool busy = options.generate && countReachedMs < 0;
        const std::int32_t waitMs = !busy ? kIdleWaitMs : options.rate <= 0 ? 0 : kBusyWaitMs;
        // With no socket to wait on, a sleep keeps the loop from spinning, even at full speed
        // where waitMs is 0.
        if (watched.empty()) {
            platform::SleepMs(busy ? kBusyWaitMs : kIdleWaitMs);
        } else {
            WaitReadable(watched, ready, waitMs);
        }
        // The wait took time, so the clock is read again before anything is timed by it.
        now = tools::NowMs();
        const bool accept = listener.IsValid() && std::any_of(ready.begin(), ready.end(), [&](const TcpSocket& s) {
            return s.Handle() == listener.Handle();
        });
        // Reads come before Accept because links are matched by handle: a connection accepted
        // first could be given the handle of a link that closed, while `ready` still refers to the
        // old one.
        ReadReadyLinks(ready, now);
        if (accept) Accept(now);
        RunTimers(now);
        // The only place that removes links, run when no loop over them is active.
        links.erase(std::remove_if(links.begin(), links.end(), [](const auto& l) { return !l->socket.IsValid(); }),
                    links.end());
    }
    Drain();
    PrintSummary();
}

void Simulator::Drain() {
    // What the hosts wrote before the stop is already here on loopback: count it
    // too, so that the summary matches what they sent. Bounded: at most 1000 reads.
    for (int turn = 0; turn < 1000; ++turn) {
        std::vector<TcpSocket> watched;
        for (const auto& link : links)
            if (link->socket.IsValid()) watched.push_back(link->socket);
        std::vector<TcpSocket> ready;
        // Ends as soon as no link is open or none has data. Packets read here are handled as
        // usual, so echoes are still sent.
        if (watched.empty()) return;
        WaitReadable(watched, ready, 0);
        if (ready.empty()) return;
        ReadReadyLinks(ready, tools::NowMs());
    }
}

// Up to MAX_SELECT sockets take a single real wait. Beyond that, each slice is only polled,
// because waiting on one would delay the others: if the limit were 64, 150 sockets would go as 64,
// 64 and 22.
void Simulator::WaitReadable(const std::vector<TcpSocket>& watched, std::vector<TcpSocket>& ready,
                             std::int32_t waitMs) {
    const std::size_t slice = static_cast<std::size_t>(TcpSocket::MAX_SELECT);
    if (watched.size() <= slice) {
        TcpSocket::Select(&watched, &ready, waitMs);
        return;
    }
    // More handles than one wait watches: poll every slice, then pause when none
    // was ready (at most one turn's wait, so rates stay smooth).
    for (std::size_t first = 0; first < watched.size(); first += slice) {
        const auto begin = watched.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = begin + static_cast<std::ptrdiff_t>(std::min(slice, watched.size() - first));
        const std::vector<TcpSocket> part(begin, end);
        TcpSocket::Select(&part, &ready, 0);
    }
    if (ready.empty() && waitMs > 0) platform::SleepMs(waitMs);
}

void Simulator::ReadReadyLinks(const std::vector<TcpSocket>& ready, std::int64_t now) {
    for (const TcpSocket& socket : ready)
        for (auto& link : links)
            if (link->socket.IsValid() && link->socket.Handle() == socket.Handle()) ReadLink(*link, now);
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
    // Needs two different times, which also keeps the division below from having a zero divisor.
    // 5000 frames over 2,500,000 µs print as 2.500 s and 2000 frames/s.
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

}  // namespace canwire::simtool
