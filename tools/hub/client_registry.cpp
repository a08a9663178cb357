// ClientRegistry: the served clients and the fan-out (see client_registry.h).
// Threading: see client_registry.h.
#include "tools/hub/client_registry.h"

#include <algorithm>

#include "protocol/can_codec.h"

namespace canwire::hub {

namespace {

// Clients a delivery writes to itself at most (see DeliverLocked).
constexpr std::size_t kWriteNowClients = 4;

}  // namespace

void ClientRegistry::Add(const std::shared_ptr<HubClient>& client) {
    std::lock_guard<std::mutex> guard(mutex);
    clients.push_back(client);
    if (client->Kind() != Protocol::Device) return;
    if (serialBytes.size != 0) client->Post(serialBytes);
    if (serialText.size != 0) client->Post(serialText);
}

void ClientRegistry::Remove(const HubClient* client) {
    std::lock_guard<std::mutex> guard(mutex);
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [client](const std::shared_ptr<HubClient>& c) { return c.get() == client; }),
                  clients.end());
}

std::size_t ClientRegistry::Count() const {
    std::lock_guard<std::mutex> guard(mutex);
    return clients.size();
}

std::vector<std::shared_ptr<HubClient>> ClientRegistry::Snapshot() const {
    std::lock_guard<std::mutex> guard(mutex);
    return clients;
}

std::uint64_t ClientRegistry::FramesFromDevice() const {
    std::lock_guard<std::mutex> guard(mutex);
    return framesFromDevice;
}

void ClientRegistry::FromDevice(const std::string& peer, const std::vector<internal::PacketView>& packets,
                                std::int64_t hostMicros) {
    std::lock_guard<std::mutex> guard(mutex);
    if (primaryPeer.empty()) primaryPeer = peer;
    items.clear();
    for (const internal::PacketView& packet : packets) {
        HubItem item;
        if (!MakePacketItem(packet, hostMicros, item)) continue;
        if (item.Type() == internal::PT_SERIAL_BYTES) {
            // A host keeps the serial bytes of its primary peer only.
            if (peer != primaryPeer) continue;
            serialBytes = item;
        } else if (item.Type() == internal::PT_SERIAL_TEXT) {
            primaryPeer = peer;
            serialText = item;
        } else if (item.IsCan() && !internal::IsErrorPacket(item.bytes)) {
            ++framesFromDevice;
        }
        items.push_back(item);
    }
    DeliverLocked(items.data(), items.size(), nullptr);
}

void ClientRegistry::Deliver(const HubItem* batch, std::size_t count, const HubClient* skip) {
    std::lock_guard<std::mutex> guard(mutex);
    DeliverLocked(batch, count, skip);
}

void ClientRegistry::DeliverLocked(const HubItem* batch, std::size_t count, const HubClient* skip) {
    if (count == 0) return;
    // A lone frame for a few clients is written to each at once; for more, their
    // writers write in parallel, so that the last of many is not kept waiting
    // behind the writes to all the others.
    const bool writeNow = clients.size() <= kWriteNowClients;
    for (const auto& client : clients) {
        if (client.get() == skip) continue;
        wanted.clear();
        for (std::size_t i = 0; i < count; ++i)
            if (client->Wants(batch[i])) wanted.push_back(batch[i]);
        client->Post(wanted.data(), wanted.size(), writeNow);
    }
}

}  // namespace canwire::hub
