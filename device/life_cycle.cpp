// Channel start and the connection life cycle: the first started channel connects
// the device, the last reset channel disconnects it. Disconnect's order is what
// makes teardown safe: the heartbeat is joined before the service stops, and the
// service's threads are joined (by Stop) before streams are freed, queues emptied
// and the service deleted, so no OnData runs on freed state.
// Threading: host threads only; the host keeps these calls apart from any other
// call on the same device. Takes streamsMutex and each queue lock alone.
#include "device/device.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"

namespace canwire {

std::unique_ptr<IService> Device::CreateService() const {
    ServiceSettings settings;
    settings.workMode = workMode;
    settings.remoteIp = remoteIp;
    settings.remotePort = remotePort;
    settings.localPort = localPort;
    if (options.serviceFactory) return options.serviceFactory(settings);
    if (workMode == WORK_MODE_SERVER) return std::make_unique<TcpServer>(localPort, SERVER_BACKLOG);
    return std::make_unique<TcpClient>(remoteIp.c_str(), remotePort);
}

bool Device::StartChannel(std::uint32_t channel) {
    if (channel >= channelCount) return false;
    const std::uint32_t bit = 1u << channel;
    if (startedChannels.load() != 0) {
        startedChannels.fetch_or(bit);
        return true;
    }
    if (Connect()) {
        startedChannels.fetch_or(bit);
        return true;
    }
    startedChannels.fetch_and(~bit);
    return false;
}

bool Device::ResetChannel(std::uint32_t channel) {
    if (channel >= channelCount) return false;
    startedChannels.fetch_and(~(1u << channel));
    if (startedChannels.load() != 0) return true;
    return Disconnect();
}

bool Device::Connect() {
    if (!service) {
        service = CreateService();
        service->SetReceiveCallback([this](const char* peerKey, const char* data, int length) {
            if (length > 0) OnData(peerKey, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(length));
        });
    }
    {
        // No receive thread runs yet, but ReadBoardInfo may.
        std::lock_guard<std::mutex> guard(textsMutex);
        primaryPeer.clear();
        serialHex.clear();
        serialText.clear();
    }
    if (!service->Start()) return false;
    stopEvent.Reset();
    heartbeatThread = std::thread([this] { HeartbeatLoop(); });
    return true;
}

bool Device::Disconnect() {
    if (!service) return false;
    stopEvent.Set();
    if (heartbeatThread.joinable()) heartbeatThread.join();
    service->Stop();
    {
        std::lock_guard<std::mutex> guard(streamsMutex);
        streams.clear();
    }
    for (std::uint32_t n = 0; n < channelCount; ++n) {
        rxQueues[n].Clear();
        errQueues[n].Clear();
    }
    reportQueue.Clear();
    service.reset();
    return true;
}

}  // namespace canwire
