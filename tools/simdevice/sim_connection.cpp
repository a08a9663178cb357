// DeviceConnection: reader thread, writers and close of one simulated device link.
// Threading: see sim_connection.h.
#include "tools/simdevice/sim_connection.h"

#include <algorithm>

#include "protocol/packet.h"

namespace canwire::sim {

namespace {
// Large enough that a read takes whatever the library's writes have queued, so
// that the read sizes show how the writes were cut only where TCP kept them apart.
constexpr std::size_t READ_BUFFER_SIZE = 65536;
// The largest id an extended frame carries.
constexpr std::uint32_t EXTENDED_ID_MASK = 0x1FFFFFFF;
}  // namespace

DeviceConnection::DeviceConnection(const internal::TcpSocket& connected, const Behaviour& behaviour)
    : clock(behaviour.clock, SteadyClock::now()), socket(connected), localPort(connected.LocalPort()), peerPort(connected.port), peerAddress(connected.ip) {
    SetPace(behaviour.pace);
    echo = behaviour.echo;
    recorder.SetKeepRecords(behaviour.keepRecords);
    if (!behaviour.greeting.empty()) SendRaw(behaviour.greeting);
    reader = std::thread(&DeviceConnection::ReadLoop, this);
}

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

void DeviceConnection::FloodPause(Millis duration) {
    std::unique_lock<std::mutex> lock(floodWaitMutex);
    floodStopped.wait_for(lock, duration, [this] { return floodStop.load(); });
}

void DeviceConnection::Close(CloseKind kind) {
    StopFlood();
    stopFlag = true;
    wake.Signal();
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(sendMutex);
    if (kind == CloseKind::Reset && socket.IsValid()) {
        // No Shutdown (which would end the stream in order): dropping the last
        // reference closes the handle, and the linger setting turns that into a reset.
        socket.SetAbortiveClose();
        socket = internal::TcpSocket();
        open = false;
        recorder.OnClosed(SteadyClock::now(), false);
        return;
    }
    CloseSocketLocked(false);
}

bool DeviceConnection::CloseMidPacket(const Bytes& packet, std::size_t keep, CloseKind kind, Millis settle) {
    const Bytes prefix(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(std::min(keep, packet.size())));
    const bool written = SendRaw(prefix);
    if (written && settle.count() > 0) std::this_thread::sleep_for(settle);
    Close(kind);
    return written;
}

void DeviceConnection::CloseSocketLocked(bool byPeer) {
    if (!socket.IsValid()) return;
    socket.Close();
    open = false;
    recorder.OnClosed(SteadyClock::now(), byPeer);
}

void DeviceConnection::SetPace(const ReadPace& pace) {
    readChunk = std::min(std::max<std::size_t>(pace.chunk, 1), READ_BUFFER_SIZE);
    readPauseMs = pace.pause.count();
    readRate = pace.bytesPerSecond;
    ++paceVersion;
    reading = pace.reading;
    wake.Signal();
}

void DeviceConnection::SetEcho(bool on) { echo = on; }

void DeviceConnection::ReadLoop() {
    if (!ReadUntilEnd()) return;
    // The library closed the connection (or it failed): close our end too.
    std::lock_guard<std::mutex> lock(sendMutex);
    CloseSocketLocked(true);
}

bool DeviceConnection::ReadUntilEnd() {
    std::vector<char> buffer(READ_BUFFER_SIZE);
    Bytes echoBytes;
    // Naps (not reading, a pause, a rate's budget) watch the wake-up alone; the
    // socket is out of the wait before it can be closed.
    struct Unwatching {
        SocketWait& wait;
        ~Unwatching() { wait.Unwatch(); }
    } unwatching{readerWait};
    const auto nap = [this](std::int64_t ms) {
        readerWait.Unwatch();
        readerWait.Wait(ms < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
    };
    // The byte budget of a rate limit: counted from the last SetPace.
    std::uint32_t version = paceVersion.load() - 1;
    TimePoint budgetFrom{};
    std::uint64_t budgetUsed = 0;
    while (!stopFlag) {
        if (!reading) {
            nap(-1);  // until SetPace or Close
            continue;
        }
        if (paceVersion.load() != version) {
            version = paceVersion.load();
            budgetFrom = SteadyClock::now();
            budgetUsed = 0;
        }
        std::size_t wanted = readChunk.load();
        if (const std::uint64_t rate = readRate.load(); rate != 0) {
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - budgetFrom);
            const std::uint64_t elapsed = static_cast<std::uint64_t>(micros.count());
            const std::uint64_t allowed = elapsed * rate / 1000000;
            if (allowed <= budgetUsed) {
                // Until the budget has room for one more byte (at least 1 ms).
                const std::uint64_t due = (budgetUsed + 1) * 1000000 / rate;
                nap(static_cast<std::int64_t>(std::max<std::uint64_t>((due - elapsed + 999) / 1000, 1)));
                continue;
            }
            wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, allowed - budgetUsed));
        }
        if (!readerWait.Watch(socket.Handle())) return true;  // it cannot be waited for: ended
        if (!readerWait.Wait(-1)) continue;                     // woken: look at the flags again
        const int n = socket.ReceiveNow(buffer.data(), static_cast<std::int32_t>(wanted));
        if (n == 0) continue;
        if (n > 0) {
            budgetUsed += static_cast<std::uint64_t>(n);
            echoBytes.clear();
            recorder.OnRead(SteadyClock::now(), reinterpret_cast<const std::uint8_t*>(buffer.data()),
                            static_cast<std::size_t>(n), echo ? &echoBytes : nullptr);
            if (!echoBytes.empty() && SendRaw(echoBytes)) echoedBytes += echoBytes.size();
            if (readPauseMs > 0) nap(readPauseMs.load());
            continue;
        }
        return true;
    }
    return false;
}

void DeviceConnection::StartFlood(std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite, Millis pause) {
    std::lock_guard<std::mutex> lock(floodMutex);
    if (flood.joinable()) return;
    floodStop = false;
    flood = std::thread(&DeviceConnection::FloodLoop, this, channel, firstId, std::max<std::size_t>(perWrite, 1),
                        pause);
}

std::uint64_t DeviceConnection::StopFlood() {
    std::lock_guard<std::mutex> lock(floodMutex);
    {
        std::lock_guard<std::mutex> wait(floodWaitMutex);
        floodStop = true;
    }
    floodStopped.notify_all();
    if (flood.joinable()) flood.join();
    return floodFrames.load();
}

void DeviceConnection::FloodLoop(std::uint8_t channel, std::uint32_t firstId, std::size_t perWrite, Millis pause) {
    std::uint32_t id = firstId;
    Bytes batch;
    while (!floodStop && !stopFlag) {
        batch.clear();
        for (std::size_t i = 0; i < perWrite; ++i, ++id) {
            const std::uint32_t frameId = id & EXTENDED_ID_MASK;
            const Bytes packet = CanPacket(channel,
                                           MakeFrame(frameId,
                                                     {static_cast<std::uint8_t>(frameId >> 24),
                                                      static_cast<std::uint8_t>(frameId >> 16),
                                                      static_cast<std::uint8_t>(frameId >> 8),
                                                      static_cast<std::uint8_t>(frameId), 0, 0, 0, 0},
                                                     true),
                                           0);
            batch.insert(batch.end(), packet.begin(), packet.end());
        }
        if (!SendRaw(batch)) return;
        floodFrames += perWrite;
        if (pause.count() > 0) FloodPause(pause);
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
