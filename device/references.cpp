// Connection references: the address, ports and work mode that decide how the
// device is reached, the receive queues' drop counts, the link status (type 12,
// a LinkStatus record) and the link and connect timeouts (types 13 and 14, 4-byte
// milliseconds, used from the next connection or attempt; 0 is refused, as no
// connection could be made or kept with it), and the dispatch shared by every
// reference type. Widths differ by direction: a port is read as 16 bits but
// written back as 32. Example: setting type 1 from a 4-byte 0x0001F6F6 stores
// 0xF6F6 (first two bytes). Type 11 writes 16 bytes: channel 0's count first, each
// little-endian 32 bits, 0 for channels the model lacks, a count past 2^32 - 1
// held at 0xFFFFFFFF rather than wrapped.
// Threading: host threads, beside any other call. A set is a life-cycle call (under
// lifeMutex, so it never lands in the middle of a start); the four settings are
// read and written under settingsMutex, so a get sees a value whole.
#include <algorithm>
#include <cstring>

#include "device/device.h"

namespace canwire::internal {

namespace {
void Store32(void* data, std::uint32_t value) { std::memcpy(data, &value, sizeof value); }
// Longest link or connect timeout taken: ten minutes.
constexpr std::uint32_t MAX_TIMEOUT_MS = 600000;
}  // namespace

bool Device::GetReference(std::uint32_t type, void* data) {
    if (type == CANWIRE_REF_CLOCK && data != nullptr) return ReadClockSync(data);
    if (type > CANWIRE_REF_CONNECT_TIMEOUT || data == nullptr) return false;
    switch (type) {
        case CANWIRE_REF_REMOTE_IP: {
            std::lock_guard<std::mutex> guard(settingsMutex);
            std::memcpy(data, remoteIp.c_str(), remoteIp.size() + 1);
            return true;
        }
        case CANWIRE_REF_REMOTE_PORT:
        case CANWIRE_REF_LOCAL_PORT:
        case CANWIRE_REF_WORK_MODE: {
            std::uint32_t value = 0;
            {
                std::lock_guard<std::mutex> guard(settingsMutex);
                value = type == CANWIRE_REF_REMOTE_PORT  ? remotePort
                        : type == CANWIRE_REF_LOCAL_PORT ? localPort
                                                         : static_cast<std::uint32_t>(workMode);
            }
            Store32(data, value);
            return true;
        }
        case CANWIRE_REF_PEER_COUNT:
            Store32(data, PeerCount());
            return true;
        case CANWIRE_REF_PEER_INFO:
            return ReadPeerInfo(data);
        case CANWIRE_REF_REPORTS: {
            ReportBuffer request;
            std::memcpy(&request, data, sizeof request);
            if (request.reports == nullptr) return false;
            return DrainReports(request.reports, request.count) != 0;
        }
        case CANWIRE_REF_REPORT_COUNT:
            Store32(data, static_cast<std::uint32_t>(reportQueue.Size()));
            return true;
        case CANWIRE_REF_RX_DROPPED: {
            std::uint32_t counts[MAX_CHANNELS] = {};
            for (std::uint32_t n = 0; n < channelCount; ++n) {
                const std::uint64_t dropped = rxQueues[n].Dropped();
                counts[n] = dropped > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dropped);
            }
            std::memcpy(data, counts, sizeof counts);
            return true;
        }
        case CANWIRE_REF_LINK_STATUS:
            return ReadLinkStatus(data);
        case CANWIRE_REF_LINK_TIMEOUT:
            Store32(data, static_cast<std::uint32_t>(link.LinkTimeoutMs()));
            return true;
        case CANWIRE_REF_CONNECT_TIMEOUT:
            Store32(data, static_cast<std::uint32_t>(link.ConnectTimeoutMs()));
            return true;
        default:
            return false;  // 3, 7, 8
    }
}

bool Device::SetReference(std::uint32_t type, const void* data) {
    if (data == nullptr) return false;
    std::lock_guard<std::mutex> life(lifeMutex);
    if (ending.load()) return false;  // being closed: the settings are about to go
    switch (type) {
        case CANWIRE_REF_REMOTE_IP: {
            std::string text(static_cast<const char*>(data));  // copied before the lock
            std::lock_guard<std::mutex> guard(settingsMutex);
            remoteIp.swap(text);
            return true;
        }
        case CANWIRE_REF_REMOTE_PORT: {
            std::lock_guard<std::mutex> guard(settingsMutex);
            std::memcpy(&remotePort, data, sizeof remotePort);
            return true;
        }
        case CANWIRE_REF_LOCAL_PORT: {
            std::lock_guard<std::mutex> guard(settingsMutex);
            std::memcpy(&localPort, data, sizeof localPort);
            return true;
        }
        case CANWIRE_REF_WORK_MODE: {
            std::lock_guard<std::mutex> guard(settingsMutex);
            std::memcpy(&workMode, data, sizeof workMode);
            return true;
        }
        case CANWIRE_REF_DROP_PEER:
            return DropPeer(data);
        case CANWIRE_REF_LINK_TIMEOUT:
        case CANWIRE_REF_CONNECT_TIMEOUT: {
            std::uint32_t ms = 0;
            std::memcpy(&ms, data, sizeof ms);
            if (ms == 0 || ms > MAX_TIMEOUT_MS) return false;
            if (type == CANWIRE_REF_LINK_TIMEOUT) {
                link.SetLinkTimeoutMs(static_cast<std::int32_t>(ms));
            } else {
                link.SetConnectTimeoutMs(static_cast<std::int32_t>(ms));
            }
            return true;
        }
        default:
            return false;
    }
}

bool Device::ReadLinkStatus(void* data) const {
    const LinkSnapshot snapshot = link.Snapshot();
    LinkStatus status;
    std::memset(&status, 0, sizeof status);
    status.state = static_cast<std::uint32_t>(snapshot.state);
    status.connectionsMade = snapshot.connectionsMade;
    status.connectionsLost = snapshot.connectionsLost;
    status.framesLost = snapshot.framesLost > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(snapshot.framesLost);
    status.devicesConnected = snapshot.devicesConnected;
    status.lastError = static_cast<std::uint32_t>(snapshot.lastError);
    status.lastChangeUs = snapshot.lastChangeUs;
    const std::size_t length = std::min(snapshot.reason.size(), sizeof status.reason - 1);
    std::memcpy(status.reason, snapshot.reason.data(), length);
    std::memcpy(data, &status, sizeof status);
    return true;
}

}  // namespace canwire::internal
