// DeviceConnection: the façade calls over one engine link.
// Threading: see sim_connection.h.
#include "tools/simdevice/sim_connection.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace canwire::sim {

DeviceConnection::DeviceConnection(const internal::TcpSocket& connected, const Behaviour& behaviour)
    : DeviceConnection(DeviceEngine::Shared(), connected, behaviour) {}

DeviceConnection::DeviceConnection(std::shared_ptr<DeviceEngine> engine_, const internal::TcpSocket& connected,
                                   const Behaviour& behaviour)
    : engine(std::move(engine_)), localPort(connected.LocalPort()), peerPort(connected.port), peerAddress(connected.ip) {
    if (!engine) {
        // No engine (the OS gave no poller): a link that is closed from the start.
        link = std::make_shared<EngineLink>(behaviour.clock);
        link->open = false;
        internal::TcpSocket refused = connected;
        refused.Close();
        return;
    }
    engine->Call([&] { link = engine->Adopt(connected, behaviour); });
}

// Close joins both threads; destroying a std::thread that is still joinable would end the process.
DeviceConnection::~DeviceConnection() { Close(); }

std::unique_ptr<DeviceConnection> DeviceConnection::Connect(const std::string& host, std::uint16_t port,
                                                            const Behaviour& behaviour, std::uint16_t localPort) {
    internal::TcpSocket socket;
    if (socket.Create() != 0) return nullptr;
    if ((localPort != 0 && socket.Bind(localPort, nullptr) != 0) || socket.Connect(host.c_str(), port) != 0) {
        socket.Close();
        return nullptr;
    }
    return std::make_unique<DeviceConnection>(socket, behaviour);
}

// Stops at the first failure and returns the devices connected so far, so the caller must compare
// the size with `count`.
std::vector<std::unique_ptr<DeviceConnection>> ConnectDevices(const std::string& host, std::uint16_t port,
                                                              std::size_t count) {
    std::vector<std::unique_ptr<DeviceConnection>> devices;
    for (std::size_t i = 0; i < count; ++i) {
        auto device = DeviceConnection::Connect(host, port);
        if (!device) break;
        devices.push_back(std::move(device));
    }
    return devices;
}

bool DeviceConnection::IsOpen() const { return link->open.load(); }

void DeviceConnection::Close(CloseKind kind) {
    if (!engine) return;
    engine->Call([&] { engine->Close(*link, kind); });
}

// Sends the first `keep` bytes of the packet, or all of it when `keep` is larger, and then closes.
// `settle` gives the peer time to read the fragment before the close arrives. The connection
// closes even if the write failed; the result only tells whether the fragment was written.
bool DeviceConnection::CloseMidPacket(const Bytes& packet, std::size_t keep, CloseKind kind, Millis settle) {
    const Bytes prefix(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(std::min(keep, packet.size())));
    const bool written = SendRaw(prefix);
    if (written && settle.count() > 0) std::this_thread::sleep_for(settle);
    Close(kind);
    return written;
}

void DeviceConnection::SetPace(const ReadPace& pace) {
    if (engine) engine->Call([&] { engine->SetPace(*link, pace); });
}

void DeviceConnection::SetEcho(bool on) {
    if (engine) engine->Call([&] { engine->SetEcho(*link, on); });
}

void DeviceConnection::StartFlood(std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite, Millis pause) {
    if (engine) engine->Call([&] { engine->StartFlood(*link, channel, firstId, perWrite, pause); });
}

std::uint64_t DeviceConnection::StopFlood() {
    std::shared_ptr<WriteTicket> underWay;
    if (engine) engine->Call([&] { underWay = engine->StopFlood(*link); });
    if (underWay) engine->WaitSettled(underWay);
    return link->floodFrames.load();
}

bool DeviceConnection::SendRaw(const Bytes& bytes) {
    if (!engine) return false;
    std::shared_ptr<WriteTicket> ticket;
    engine->Call([&] { ticket = engine->Post(*link, bytes); });
    return engine->WaitSettled(ticket);
}

// Cuts the bytes at the given sizes, then sends the rest in one piece. A size of 0 counts as 1 so
// that the loop advances: 10 bytes with sizes 3 and 0 go as 3, 1 and 6. Pauses fall only between
// pieces. The lock is taken per piece, so another thread's write can land between two of them.
bool DeviceConnection::SendSplit(const Bytes& bytes, const std::vector<std::size_t>& chunkSizes, Millis pause) {
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < bytes.size(); ++i) {
        const std::size_t size = i < chunkSizes.size() ? chunkSizes[i] : bytes.size() - offset;
        const std::size_t end = std::min(bytes.size(), offset + std::max<std::size_t>(size, 1));
        if (offset > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
        if (!SendRaw(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end)))) {
            return false;
        }
        offset = end;
    }
    return true;
}

bool DeviceConnection::SendPacket(std::uint8_t type, const Bytes& payload) {
    return SendRaw(MakePacket(type, payload));
}

bool DeviceConnection::SendFrame(std::uint8_t channel, const CanFrame& frame, std::uint32_t timestamp) {
    return SendRaw(CanPacket(channel, frame, timestamp));
}

// Joins all frames into one buffer, so they leave together with nothing from another thread
// between them, all with the same timestamp.
bool DeviceConnection::SendFrames(std::uint8_t channel, const std::vector<CanFrame>& frames,
                                  std::uint32_t timestamp) {
    Bytes all;
    for (const CanFrame& frame : frames) {
        const Bytes packet = CanPacket(channel, frame, timestamp);
        all.insert(all.end(), packet.begin(), packet.end());
    }
    return SendRaw(all);
}

bool DeviceConnection::SendError(const ErrorEvent& event) { return SendRaw(ErrorPacket(event)); }
bool DeviceConnection::SendReport(const DeviceReport& report) { return SendRaw(ReportPacket(report)); }
bool DeviceConnection::SendSerialBytes(const Bytes& serial) { return SendRaw(SerialBytesPacket(serial)); }
bool DeviceConnection::SendSerialText(const std::string& text) { return SendRaw(SerialTextPacket(text)); }
bool DeviceConnection::SendMarker() { return SendRaw(MarkerPacket()); }
bool DeviceConnection::SendNoise(std::size_t count, std::uint32_t seed) { return SendRaw(NoiseBytes(count, seed)); }

}  // namespace canwire::sim
