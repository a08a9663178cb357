// Connection references: the address, ports and work mode that decide how the
// device is reached, the receive queues' drop counts, and the dispatch shared by
// every reference type. Widths differ by direction: a port is read as 16 bits but
// written back as 32. Example: setting type 1 from a 4-byte 0x0001F6F6 stores
// 0xF6F6 (first two bytes). Type 11 writes 16 bytes: channel 0's count first, each
// little-endian 32 bits, 0 for channels the model lacks, a count past 2^32 - 1
// held at 0xFFFFFFFF rather than wrapped.
// Threading: host threads; the host does not set a reference while another thread
// uses the same device's references or starts its channels.
#include <cstring>

#include "device/device.h"

namespace canwire {

namespace {
void Store32(void* data, std::uint32_t value) { std::memcpy(data, &value, sizeof value); }
}  // namespace

bool Device::GetReference(std::uint32_t type, void* data) {
    if (type == CANWIRE_REF_CLOCK && data != nullptr) return ReadClockSync(data);
    if (type > CANWIRE_REF_RX_DROPPED || data == nullptr) return false;
    switch (type) {
        case CANWIRE_REF_REMOTE_IP:
            std::memcpy(data, remoteIp.c_str(), remoteIp.size() + 1);
            return true;
        case CANWIRE_REF_REMOTE_PORT:
            Store32(data, remotePort);
            return true;
        case CANWIRE_REF_LOCAL_PORT:
            Store32(data, localPort);
            return true;
        case CANWIRE_REF_WORK_MODE:
            Store32(data, static_cast<std::uint32_t>(workMode));
            return true;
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
        default:
            return false;  // 3, 7, 8
    }
}

bool Device::SetReference(std::uint32_t type, const void* data) {
    if (data == nullptr) return false;
    switch (type) {
        case CANWIRE_REF_REMOTE_IP:
            remoteIp.assign(static_cast<const char*>(data));
            return true;
        case CANWIRE_REF_REMOTE_PORT:
            std::memcpy(&remotePort, data, sizeof remotePort);
            return true;
        case CANWIRE_REF_LOCAL_PORT:
            std::memcpy(&localPort, data, sizeof localPort);
            return true;
        case CANWIRE_REF_WORK_MODE:
            std::memcpy(&workMode, data, sizeof workMode);
            return true;
        case CANWIRE_REF_DROP_PEER:
            return DropPeer(data);
        default:
            return false;
    }
}

}  // namespace canwire
