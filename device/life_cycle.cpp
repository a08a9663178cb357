// Channel start and the connection life cycle: the first started channel connects
// the device, the last reset channel disconnects it. Disconnect's order is what
// makes teardown safe and prompt: new users of the transport are refused first,
// then the service stops (which cuts short any write blocked on a device that does
// not read, the heartbeat's included, lets what was written drain out, and joins
// the service's threads), then the users still inside (a transmit, a peer look-up)
// are waited out and the heartbeat is removed, and only then are streams and
// receive scratch freed, queues emptied and the service deleted, so no receive path
// runs on freed state and no thread uses a deleted service; last, the freed memory
// is handed back to the OS.
// Threading: host threads, each life-cycle call under lifeMutex (so one at a time);
// data calls on other threads meanwhile use the transport only inside serviceUse;
// a close's EndWaits reaches a service still starting through `starting` only,
// under startingMutex. Takes each queue lock alone.
#include "device/device.h"
#include "protocol/can_codec.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "platform/memory.h"

namespace canwire::internal {

std::unique_ptr<IService> Device::CreateService(const ServiceSettings& settings) {
    std::unique_ptr<IService> made;
    if (options.serviceFactory) {
        made = options.serviceFactory(settings);
    } else if (settings.workMode == WORK_MODE_SERVER) {
        made = std::make_unique<TcpServer>(settings.localPort, SERVER_BACKLOG);
    } else {
        made = std::make_unique<TcpClient>(settings.remoteIp.c_str(), settings.remotePort);
    }
    // Every service reports each connection to the device's receive path.
    made->SetReceiver(&receivePath);
    made->SetLink(&link);
    made->SetHandOver(&handOver);
    // A transmit counts whole batches taken: a service may keep part of a write
    // (a server device without room) only in whole batches.
    made->SetSendRecordBytes(static_cast<int>(TRANSMIT_BATCH * CAN_PACKET_SIZE));
    return made;
}

bool Device::StartChannel(std::uint32_t channel) {
    if (channel >= channelCount) return false;
    std::lock_guard<std::mutex> life(lifeMutex);
    if (ending.load()) return false;  // being closed: no new connection
    const std::uint32_t bit = 1u << channel;
    if (startedChannels.load() != 0) {
        startedChannels.fetch_or(bit);
        return true;
    }
    // Marked before the connection begins, so that frames arriving while Connect
    // still runs are already kept; unmarked again if the start fails.
    startedChannels.fetch_or(bit);
    if (Connect()) return true;
    startedChannels.fetch_and(~bit);
    return false;
}

bool Device::ResetChannel(std::uint32_t channel) {
    if (channel >= channelCount) return false;
    std::lock_guard<std::mutex> life(lifeMutex);
    if (ending.load()) return false;  // being closed: the close tears down
    startedChannels.fetch_and(~(1u << channel));
    CutReceiveWaits(channel);
    if (startedChannels.load() != 0) return true;
    return Disconnect();
}

bool Device::Init() {
    // Nothing to configure: it only waits for a life-cycle call under way to end.
    std::lock_guard<std::mutex> life(lifeMutex);
    return !ending.load();
}

void Device::CutReceiveWaits(std::uint32_t channel) {
    receiveCuts[channel].fetch_add(1);
    rxQueues[channel].WakeWaiters();
    handOver.WakeHost();
}

void Device::EndWaits() {
    ending.store(true);
    {
        // A start connecting on another thread holds lifeMutex for its attempt:
        // it is ended here, so the close that follows does not wait it out.
        std::lock_guard<std::mutex> lock(startingMutex);
        if (starting != nullptr) starting->EndStarts();
    }
    for (std::uint32_t n = 0; n < channelCount; ++n) rxQueues[n].WakeWaiters();
    handOver.WakeHost();
}

bool Device::Connect() {
    const ServiceSettings wanted = deviceSettings.Current();
    // A service kept from a failed start is reused only while the settings are the
    // ones it was made from; after a change the next start uses the new ones.
    // No user is inside: `serviceUse` is closed whenever the service is not running.
    if (service && serviceSettings != wanted) service.reset();  // its destructor stops it
    if (!service) {
        service = CreateService(wanted);
        serviceSettings = wanted;
    }
    texts.Clear();  // no receive thread runs yet, but ReadBoardInfo may
    // No receive thread runs yet: serials count from 1 again, and no mapping of an
    // earlier start is kept.
    receivePath.RestartSerials();
    clocks.Clear();
    {
        // Set before `ending` is read here, as EndWaits sets `ending` before it
        // reads `starting`: either this start sees the close, or the close sees
        // the start and ends it.
        std::lock_guard<std::mutex> lock(startingMutex);
        if (ending.load()) return false;
        starting = service.get();
    }
    const bool started = service->Start();
    {
        std::lock_guard<std::mutex> lock(startingMutex);
        starting = nullptr;
    }
    if (!started) return false;
    heartbeats = HeartbeatTimer::Shared();
    if (!heartbeats) {
        service->Stop();  // no beat could run: the start fails as a thread that cannot start would
        return false;
    }
    heartbeatId = heartbeats->Add(options.heartbeatInterval, [this] { Heartbeat(); });
    serviceUse.Reopen();  // transmits and peer look-ups may use the running service now
    return true;
}

bool Device::Disconnect() {
    if (!service) return false;
    serviceUse.Begin();  // a transmit from now on finds no transport and sends nothing
    // Stop before the waits: a heartbeat or a transmit blocked in a write to a device
    // that does not read is cut short by the stop instead of waiting out the write
    // bound. A send after the stop fails at once.
    service->Stop();
    serviceUse.Wait();
    if (heartbeats) {
        heartbeats->Remove(heartbeatId);  // waits out a beat that runs
        heartbeats.reset();
    }
    receivePath.Free();
    for (std::uint32_t n = 0; n < channelCount; ++n) {
        rxQueues[n].Clear();
        errQueues[n].Clear();
        CutReceiveWaits(n);  // every queue was emptied: a receive waiting on it returns
    }
    reportQueue.Clear();
    service.reset();
    // What the connection's receive path and queues held was freed above, much of
    // it in the receive thread's arena: the C library is asked to give it back.
    platform::ReturnFreedMemory();
    return true;
}

}  // namespace canwire::internal
