// The dispatch shared by every reference type: the four settings go to
// DeviceSettings, type 15 to the clock registry, and the receive queues' drop
// counts (type 11), the link status (type 12) and the link and connect timeouts
// (types 13 and 14, used from the next connection or attempt) are written and
// read through the reference codec (reference_codec.h).
// Threading: host threads, beside any other call. A set is a life-cycle call (under
// lifeMutex, so it never lands in the middle of a start); the settings keep their
// own lock, so a get sees a value whole.
#include <cstring>

#include "device/device.h"
#include "device/reference_codec.h"

namespace canwire::internal {

bool Device::GetReference(std::uint32_t type, void* data) {
    if (type == CANWIRE_REF_CLOCK && data != nullptr) return clocks.Read(data);
    if (type > CANWIRE_REF_CONNECT_TIMEOUT || data == nullptr) return false;
    if (DeviceSettings::Holds(type)) return deviceSettings.Get(type, data);
    switch (type) {
        case CANWIRE_REF_PEER_COUNT:
            StoreU32(data, PeerCount());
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
            StoreU32(data, static_cast<std::uint32_t>(reportQueue.Size()));
            return true;
        case CANWIRE_REF_RX_DROPPED: {
            std::uint64_t dropped[MAX_CHANNELS] = {};
            for (std::uint32_t n = 0; n < channelCount; ++n) dropped[n] = rxQueues[n].Dropped();
            StoreDropCounts(dropped, channelCount, data);
            return true;
        }
        case CANWIRE_REF_LINK_STATUS:
            StoreLinkStatus(link.Snapshot(), data);
            return true;
        case CANWIRE_REF_LINK_TIMEOUT:
            StoreU32(data, static_cast<std::uint32_t>(link.LinkTimeoutMs()));
            return true;
        case CANWIRE_REF_CONNECT_TIMEOUT:
            StoreU32(data, static_cast<std::uint32_t>(link.ConnectTimeoutMs()));
            return true;
        default:
            return false;  // 3, 7, 8
    }
}

bool Device::SetReference(std::uint32_t type, const void* data) {
    if (data == nullptr) return false;
    std::lock_guard<std::mutex> life(lifeMutex);
    if (ending.load()) return false;  // being closed: the settings are about to go
    if (DeviceSettings::Holds(type)) return deviceSettings.Set(type, data);
    switch (type) {
        case CANWIRE_REF_DROP_PEER:
            return DropPeer(data);
        case CANWIRE_REF_LINK_TIMEOUT:
        case CANWIRE_REF_CONNECT_TIMEOUT: {
            std::int32_t ms = 0;
            if (!ReadTimeoutMs(data, ms)) return false;
            if (type == CANWIRE_REF_LINK_TIMEOUT) {
                link.SetLinkTimeoutMs(ms);
            } else {
                link.SetConnectTimeoutMs(ms);
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace canwire::internal
