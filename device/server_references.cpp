// Server-client references: count, list and drop the devices connected to the
// service's peer list (types 5, 6, 7; a client keeps no list: none counted, none
// read or dropped). Host records are read and written with memcpy at their
// documented offsets; a type that fails writes nothing.
// Threading: host threads; the server's list is reached only through ClientCount,
// GetClient and RemoveClient, which hold its list lock briefly (never while a
// socket call runs), inside `serviceUse` (DropPeer runs under lifeMutex, which
// keeps the service as it is).
#include <algorithm>
#include <cstring>

#include "device/device.h"
#include "net/peer_list.h"
#include "net/service.h"

namespace canwire::internal {

namespace {

// The service's peer list: a server's; null for a service with one connection.
IPeerList* PeersOf(IService* service) { return dynamic_cast<IPeerList*>(service); }

}  // namespace

std::uint32_t Device::PeerCount() {
    const RundownEntry use(serviceUse);
    IPeerList* peers = use ? PeersOf(service.get()) : nullptr;
    return peers != nullptr ? static_cast<std::uint32_t>(peers->ClientCount()) : 0u;
}

bool Device::ReadPeerInfo(void* clientInfo) {
    auto* record = static_cast<std::uint8_t*>(clientInfo);
    std::int32_t index = 0;
    std::memcpy(&index, record + offsetof(ClientInfo, index), sizeof index);
    if (index < 0) return false;
    const RundownEntry use(serviceUse);
    IPeerList* peers = use ? PeersOf(service.get()) : nullptr;
    PeerRecord peer;
    if (peers == nullptr || !peers->GetClient(static_cast<std::uint32_t>(index), peer)) return false;

    const std::uint64_t handle = static_cast<std::uint32_t>(peer.handle);  // bytes 12..15 zero
    const std::uint32_t port = peer.port;
    std::memcpy(record + offsetof(ClientInfo, handle), &handle, sizeof handle);
    std::memcpy(record + offsetof(ClientInfo, port), &port, sizeof port);
    // At most 16 bytes: a dotted IPv4 text is at most 15 characters and its NUL.
    constexpr std::size_t ipField = sizeof(ClientInfo::ip);
    const std::size_t length = static_cast<std::size_t>(std::find(peer.ip, peer.ip + (ipField - 1), '\0') - peer.ip);
    std::memcpy(record + offsetof(ClientInfo, ip), peer.ip, length);
    record[offsetof(ClientInfo, ip) + length] = 0;
    return true;
}

bool Device::DropPeer(const void* clientInfo) {
    if (!deviceSettings.ServerMode()) return false;
    IPeerList* peers = PeersOf(service.get());
    if (peers == nullptr) return false;
    std::int32_t handle = 0;
    std::memcpy(&handle, static_cast<const std::uint8_t*>(clientInfo) + offsetof(ClientInfo, handle), sizeof handle);
    // The server's receive thread then reports the connection's end, which frees
    // the peer's stream.
    return peers->RemoveClient(handle);
}

}  // namespace canwire::internal
