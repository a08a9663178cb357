// DeviceConnection: reader thread, writers and close of one simulated device link.
// Threading: see sim_connection.h.
#include "tools/simdevice/sim_connection.h"

#include <algorithm>

#include "protocol/packet.h"

namespace canwire::sim {

namespace {
// Large enough that a read takes whatever the library's writes have queued, so
// that the read sizes show how the writes were cut only where TCP kept them apart.
constexpr int READ_BUFFER_SIZE = 65536;
// How long the reader waits for readability before it looks at its stop flag.
constexpr int READ_POLL_MS = 5;
}  // namespace

DeviceConnection::DeviceConnection(const TcpSocket& connected)
    : socket(connected), localPort(connected.LocalPort()), peerPort(connected.port), peerAddress(connected.ip) {
    reader = std::thread(&DeviceConnection::ReadLoop, this);
}

DeviceConnection::~DeviceConnection() { Close(); }

std::unique_ptr<DeviceConnection> DeviceConnection::Connect(const std::string& host, std::uint16_t port) {
    TcpSocket socket;
    if (socket.Create() != 0) return nullptr;
    if (socket.Connect(host.c_str(), port) != 0) {
        socket.Close();
        return nullptr;
    }
    return std::make_unique<DeviceConnection>(socket);
}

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

bool DeviceConnection::IsOpen() const { return open.load(); }

void DeviceConnection::Close() {
    stopFlag = true;
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(sendMutex);
    CloseSocketLocked(false);
}

void DeviceConnection::CloseSocketLocked(bool byPeer) {
    if (!socket.IsValid()) return;
    socket.Close();
    open = false;
    recorder.OnClosed(SteadyClock::now(), byPeer);
}

void DeviceConnection::ReadLoop() {
    std::vector<char> buffer(READ_BUFFER_SIZE);
    const std::vector<TcpSocket> watched{socket};
    while (!stopFlag) {
        std::vector<TcpSocket> ready;
        const int result = TcpSocket::Select(&watched, &ready, READ_POLL_MS);
        if (result == 0) continue;
        int n = -1;
        if (result > 0) n = socket.Receive(buffer.data(), READ_BUFFER_SIZE);
        if (n > 0) {
            recorder.OnRead(SteadyClock::now(), reinterpret_cast<const std::uint8_t*>(buffer.data()),
                            static_cast<std::size_t>(n));
            continue;
        }
        // The library closed the connection (or it failed): close our end too.
        std::lock_guard<std::mutex> lock(sendMutex);
        CloseSocketLocked(true);
        return;
    }
}

bool DeviceConnection::SendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (!socket.IsValid()) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
        const int n = socket.Send(reinterpret_cast<const char*>(bytes.data() + sent), chunk);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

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
