// Hub: the loop of `canwire hub` (see hub.h for the design).
// Threading: see hub.h.
#include "tools/hub/hub.h"

#include <algorithm>

#include "protocol/can_codec.h"
#include "tools/common/tool_clock.h"
#include "tools/hub/device_protocol_session.h"
#include "tools/hub/socketcand_session.h"

namespace canwire::hub {

namespace {

constexpr int kListenBacklog = 128;
constexpr int kReadBufferSize = 65536;
// Longest wait of one loop turn: the resolution of the finish bounds and the stop.
constexpr std::int32_t kTurnMs = 20;
// How long a client ended in order has to close its side before it is closed.
constexpr std::int64_t kFinishMs = 500;
// Pause before listening again when the port could not be bound.
constexpr std::int64_t kRelistenMs = 500;
// Frames queued for the device above which the clients are not read: a host that
// sends faster than the device takes is held back by its own connection's flow
// control, as when it is connected to the device itself, instead of losing frames
// in the hub.
constexpr std::size_t kDeviceHighWater = 8192;
// Reads of one client in one turn at most, so that a fast sender takes a few
// large reads a turn and a turn still serves every client.
constexpr int kReadsPerTurn = 8;
// How long a refusal's one line may take to leave.
constexpr std::int32_t kRefusalWriteMs = 100;

// The loop's tokens: the wake-up, each listener by its index after it, each client
// by its number after those (numbers are never reused).
constexpr std::uint32_t kWakeToken = 0;
constexpr std::uint32_t kFirstListenerToken = 1;
constexpr std::uint32_t kFirstClientToken = 8;

std::string Where(const std::string& address, std::uint16_t port) { return address + ":" + std::to_string(port); }

}  // namespace

Hub::Hub(const HubOptions& options_, const std::atomic<bool>& stop_, std::FILE* log_)
    : options(options_), stop(stop_), log(log_), device(options_.device, *this) {
    device.SetDrained(kDeviceHighWater / 2, [this] { wake.Signal(); });
    if (options.serve) listeners.push_back({Protocol::Device, options.serveAddress, options.servePort, {}});
    if (options.socketcand)
        listeners.push_back({Protocol::Socketcand, options.socketcandAddress, options.socketcandPort, {}});
    readBuffer.resize(kReadBufferSize);
}

Hub::~Hub() {
    // Clients left when Run did not end them: out of the registry first, so that
    // dropping them here joins their writers while everything they call exists.
    for (auto& entry : live) {
        registry.Remove(entry.client.get());
        entry.client->Abort();
    }
    live.clear();
    device.Stop();
    CloseListeners();
}

void Hub::Log(const std::string& line) const {
    if (log == nullptr) return;
    std::fprintf(log, "canwire hub: %s\n", line.c_str());
    std::fflush(log);
}

bool Hub::OpenListener(Listener& listener, std::string& error) {
    internal::TcpSocket socket;
    if (socket.Create() != 0 || socket.Bind(listener.port, listener.address.c_str()) != 0 ||
        socket.Listen(kListenBacklog) != 0) {
        socket.Close();
        error = "cannot listen on " + Where(listener.address, listener.port) + " (in use?)";
        return false;
    }
    listener.port = socket.LocalPort();  // a free port chosen once is kept across reopenings
    const auto token = kFirstListenerToken + static_cast<std::uint32_t>(&listener - listeners.data());
    if (!watching.Add(socket.Handle(), token) || !heldBack.Add(socket.Handle(), token)) {
        watching.Remove(socket.Handle());
        socket.Close();
        error = "cannot watch the port " + Where(listener.address, listener.port);
        return false;
    }
    listener.socket = socket;
    (listener.protocol == Protocol::Device ? servePort : socketcandPort).store(listener.port);
    return true;
}

bool Hub::Start(std::string& error) {
    if (!wake.IsValid() || !watching.IsValid() || !heldBack.IsValid() || !watching.Add(wake.Handle(), kWakeToken) ||
        !heldBack.Add(wake.Handle(), kWakeToken)) {
        error = "cannot create the wake-up signal";
        return false;
    }
    for (Listener& listener : listeners)
        if (!OpenListener(listener, error)) return false;
    listening = true;
    for (const Listener& listener : listeners) {
        Log(std::string(listener.protocol == Protocol::Device ? "serving the device protocol" : "serving socketcand") +
            " on " + Where(listener.address, listener.port) +
            (listener.protocol == Protocol::Socketcand ? " (no authentication: anyone who can reach it may use the bus)"
                                                       : ""));
    }
    if (!device.Start(error)) {
        CloseListeners();
        return false;
    }
    // Client mode: the connection is made, but the receive thread reports it a
    // moment later; until then the loop would take the link for down.
    const std::int64_t until = tools::NowMs() + device.ConnectTimeoutMs();
    while (!options.device.server && device.Connections() == 0 && tools::NowMs() < until) tools::SleepMs(1);
    if (options.device.server) {
        Log("waiting for a device on port " + std::to_string(options.device.localPort) +
            "; clients are refused until one connects");
    }
    return true;
}

void Hub::CloseListener(Listener& listener) {
    if (!listener.socket.IsValid()) return;
    watching.Remove(listener.socket.Handle());
    heldBack.Remove(listener.socket.Handle());
    listener.socket.Close();
}

void Hub::CloseListeners() {
    for (Listener& listener : listeners) CloseListener(listener);
    listening = false;
}

void Hub::OpenListeners(std::int64_t now) {
    if (listening || (retryListenAt >= 0 && now < retryListenAt)) return;
    for (Listener& listener : listeners) {
        if (listener.socket.IsValid()) continue;
        std::string error;
        if (!OpenListener(listener, error)) {
            if (retryListenAt < 0) Log(error + "; trying again");
            retryListenAt = now + kRelistenMs;
            return;
        }
    }
    retryListenAt = -1;
    listening = true;
}

void Hub::DeviceUp(const std::string& peer) {
    {
        std::lock_guard<std::mutex> guard(eventsMutex);
        events.push_back({true, peer});
    }
    wake.Signal();
}

void Hub::DeviceDown(const std::string& peer) {
    {
        std::lock_guard<std::mutex> guard(eventsMutex);
        events.push_back({false, peer});
    }
    wake.Signal();
}

void Hub::FromDevice(const std::string& peer, const std::vector<internal::PacketView>& packets, std::int64_t hostMicros) {
    registry.FromDevice(peer, packets, hostMicros);
}

void Hub::FromClient(HubClient& sender, const CanPacketBytes* packets, std::size_t count) {
    if (count == 0) return;
    framesFromClients += count;
    device.Send(packets, count);
    if (registry.Count() < 2) return;  // nobody else to show them to
    // The other clients see them as frames received on their channel, as
    // SocketCAN's local loopback shows one program's frame to the others: stamped
    // on the device's clock as far as the hub knows it (0 before any stamp came).
    const std::int64_t now = tools::WallMicros();
    const std::uint32_t stamp = device.StampNow();
    loopback.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        CanFrame frame{};
        std::uint32_t channel = 0;
        internal::DecodeCanPacket(packets[i].data(), frame, channel);
        frame.sendMode = 0;
        HubItem& item = loopback[i];
        item = HubItem{};
        item.hostMicros = now;
        item.kind = ItemKind::Packet;
        item.size = static_cast<std::uint8_t>(internal::CAN_PACKET_SIZE);
        item.channel = static_cast<std::uint8_t>(channel);
        internal::EncodeCanPacketAt(channel, frame, stamp, item.bytes);
    }
    registry.Deliver(loopback.data(), count, &sender);
}

void Hub::HandleLinkEvents(std::int64_t now) {
    std::vector<LinkEvent> taken;
    {
        std::lock_guard<std::mutex> guard(eventsMutex);
        taken.swap(events);
    }
    for (const LinkEvent& event : taken) {
        if (event.up) {
            ++devicesUp;
            Log("device " + event.peer + " connected" + (linkUp ? "" : "; accepting clients"));
            linkUp = true;
            continue;
        }
        if (devicesUp > 0) --devicesUp;
        std::string line = "device " + event.peer + " gone";
        if (devicesUp == 0 && linkUp) {
            const internal::LinkSnapshot snapshot = device.Link();
            if (!snapshot.reason.empty()) line += " (" + snapshot.reason + ")";
            line += "; ending " + std::to_string(live.size()) + " client" + (live.size() == 1 ? "" : "s") +
                    " and refusing new ones until it is back";
            linkUp = false;
        }
        Log(line);
    }
    if (!linkUp && device.Connections() == 0) {
        if (listening) CloseListeners();
        FinishAll(now);
    } else if (linkUp) {
        OpenListeners(now);
    }
}

void Hub::FinishAll(std::int64_t now) {
    for (Live& entry : live) {
        if (entry.finishBy >= 0) continue;
        entry.client->Finish();
        entry.finishBy = now + kFinishMs;
    }
}

void Hub::Refuse(Listener& listener, internal::TcpSocket& socket, const std::string& why) {
    Log("client from " + Where(socket.ip, socket.port) + " (" + ProtocolName(listener.protocol) +
        ") refused: " + why);
    if (listener.protocol == Protocol::Socketcand) {
        const std::string line = "< error too many clients >";
        if (const auto shared = socket.Shared())
            internal::platform::SendWithin(*shared, line.data(), static_cast<std::int32_t>(line.size()), kRefusalWriteMs);
    }
    socket.ShutdownSend();
    socket.Close();
}

void Hub::Accept(Listener& listener) {
    internal::TcpSocket socket;
    if (listener.socket.Accept(socket) != 0) return;
    if (registry.Count() >= options.maxClients) {
        Refuse(listener, socket, std::to_string(options.maxClients) + " clients are served already (--max-clients)");
        return;
    }
    const std::uint32_t number = clientsMade + 1;
    if (!watching.Add(socket.Handle(), kFirstClientToken + number)) {
        Refuse(listener, socket, "no more connections can be watched");
        return;
    }
    ++clientsMade;
    if (const auto shared = socket.Shared()) {
        internal::platform::LinkTiming timing;
        timing.linkTimeoutMs = device.LinkTimeoutMs();
        internal::platform::SetLinkOptions(*shared, timing);
    }
    auto signal = [this] { wake.Signal(); };
    std::shared_ptr<HubClient> client;
    if (listener.protocol == Protocol::Device) {
        client = std::make_shared<DeviceProtocolSession>(socket, number, device.LinkTimeoutMs(), signal);
    } else {
        auto session = std::make_shared<SocketcandSession>(socket, number, device.LinkTimeoutMs(),
                                                           options.device.ChannelCount(), signal);
        session->Greet();
        client = session;
    }
    client->StartWriter();
    registry.Add(client);
    live.push_back({client, -1});
    Log("client " + std::to_string(number) + " (" + ProtocolName(client->Kind()) + ") from " + client->Peer() +
        " connected; " + std::to_string(live.size()) + " now");
}

void Hub::Read(Live& entry, std::int64_t now) {
    HubClient& client = *entry.client;
    for (int read = 0; read < kReadsPerTurn; ++read) {
        const int n = client.ReadNow(readBuffer.data(), kReadBufferSize);
        if (n < 0) {
            const auto index = static_cast<std::size_t>(&entry - live.data());
            Retire(index, entry.finishBy >= 0 ? "ended in order" : "closed by the client");
            return;
        }
        if (n == 0) return;
        if (entry.finishBy >= 0) continue;  // what an ending client still sends is dropped
        client.OnBytes(readBuffer.data(), n, *this);
        if (client.CloseWanted()) {
            Log("client " + std::to_string(client.Number()) + " closed: it " + client.CloseReason());
            client.Finish();
            entry.finishBy = now + kFinishMs;
            return;
        }
        if (n < kReadBufferSize || device.Backlog() >= kDeviceHighWater) return;
    }
}

void Hub::Retire(std::size_t index, const std::string& why) {
    const std::shared_ptr<HubClient> client = live[index].client;
    watching.Remove(client->Socket().Handle());
    registry.Remove(client.get());
    client->Abort();
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    Served record;
    record.number = client->Number();
    record.protocol = client->Kind();
    record.peer = client->Peer();
    record.framesOut = client->FramesOut();
    record.framesIn = client->FramesIn();
    record.dropped = client->Dropped();
    served.push_back(record);
    Log("client " + std::to_string(record.number) + " (" + ProtocolName(record.protocol) + ") from " + record.peer +
        " gone: " + why + "; frames out " + std::to_string(record.framesOut) + ", in " +
        std::to_string(record.framesIn) + ", dropped " + std::to_string(record.dropped) + "; " +
        std::to_string(live.size()) + " now");
}

void Hub::Look(std::int64_t now) {
    for (std::size_t i = live.size(); i-- > 0;) {
        HubClient& client = *live[i].client;
        if (client.WriteFailed()) {
            Retire(i, client.WriteStalled() ? "given up: it took nothing for " +
                                                  std::to_string(device.LinkTimeoutMs()) + " ms"
                                            : "its connection failed");
        } else if (live[i].finishBy >= 0 && now >= live[i].finishBy) {
            Retire(i, "ended in order");
        }
    }
}

void Hub::Turn(std::int32_t waitMs) {
    // While the device's queue is long the clients are not read (their own flow
    // control holds them back); the wake-up says when it has drained.
    internal::platform::Poller& poller = device.Backlog() >= kDeviceHighWater ? heldBack : watching;
    readyTokens.resize(kFirstClientToken + live.size());
    const int ready = poller.Wait(readyTokens.data(), readyTokens.size(), waitMs);
    if (ready <= 0) return;
    const std::int64_t now = tools::NowMs();
    // Clients first (found by number, so that one retired meanwhile is simply
    // missed), then the listeners.
    bool woken = false;
    std::uint32_t accept = 0;  // a bit per listener
    for (int i = 0; i < ready; ++i) {
        const std::uint32_t token = readyTokens[static_cast<std::size_t>(i)];
        if (token == kWakeToken) {
            woken = true;
        } else if (token < kFirstClientToken) {
            accept |= 1u << (token - kFirstListenerToken);
        } else {
            const std::uint32_t number = token - kFirstClientToken;
            auto it = std::find_if(live.begin(), live.end(), [number](const Live& e) { return e.client->Number() == number; });
            if (it != live.end()) Read(*it, now);
        }
    }
    if (woken) wake.Drain();
    for (std::size_t at = 0; at < listeners.size(); ++at)
        if ((accept >> at) & 1u && listening && listeners[at].socket.IsValid()) Accept(listeners[at]);
}

void Hub::Run() {
    while (!stop.load()) {
        const std::int64_t now = tools::NowMs();
        HandleLinkEvents(now);
        Look(now);
        Turn(kTurnMs);
    }
    // Ctrl-C: every client is ended in order, within the finish bound.
    CloseListeners();
    FinishAll(tools::NowMs());
    const std::int64_t until = tools::NowMs() + kFinishMs + 100;
    while (!live.empty() && tools::NowMs() < until) {
        Look(tools::NowMs());
        Turn(kTurnMs);
    }
    while (!live.empty()) Retire(live.size() - 1, "the hub stopped");
    device.Stop();
    PrintSummary();
}

void Hub::PrintSummary() const {
    Log("summary: " + std::to_string(served.size()) + " client" + (served.size() == 1 ? "" : "s") +
        " served; frames from the device " + std::to_string(registry.FramesFromDevice()) + ", from the clients " +
        std::to_string(framesFromClients) + " (to the device " + std::to_string(device.FramesToDevice()) +
        ", not sent " + std::to_string(device.FramesNotSent()) + ")");
    for (const Served& record : served) {
        Log("  client " + std::to_string(record.number) + " (" + ProtocolName(record.protocol) + ") " + record.peer +
            ": frames out " + std::to_string(record.framesOut) + ", in " + std::to_string(record.framesIn) +
            ", dropped " + std::to_string(record.dropped));
    }
}

}  // namespace canwire::hub
