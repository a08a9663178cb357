// ClientRegistry: the clients the hub serves now and the fan-out to them. Every
// packet the device sends goes to every client that wants it (a canwire host takes
// all; a socketcand client its channel's frames once in raw mode); a frame a client
// sent goes to the others the same way, never back to the sender. It also keeps
// the board information the device sent (its serial bytes and serial text, by the
// library's rule of the primary peer), so that a host that connects later is told
// it first, as a host connected to the device itself would have been.
// Threading: any thread; `mutex` guards the list, the serial packets and the
// scratch list, and is held while items are posted to the clients (a post takes
// the client's queue lock, innermost, and at most tries its write lock and writes
// what the socket takes without waiting: it never blocks); nothing else is called
// under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "tools/hub/hub_client.h"

namespace canwire::hub {

class ClientRegistry {
public:
    // Adds a client; a canwire host is first queued the serial packets known so far.
    void Add(const std::shared_ptr<HubClient>& client);
    void Remove(const HubClient* client);
    std::size_t Count() const;
    std::vector<std::shared_ptr<HubClient>> Snapshot() const;

    // What the device sent on connection `peer`: every packet a client reads,
    // to every client (the serial bytes of the primary peer only).
    void FromDevice(const std::string& peer, const std::vector<internal::PacketView>& packets, std::int64_t hostMicros);
    // Items to every client that wants them but `skip`.
    void Deliver(const HubItem* items, std::size_t count, const HubClient* skip);

    std::uint64_t FramesFromDevice() const;

private:
    void DeliverLocked(const HubItem* items, std::size_t count, const HubClient* skip);

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<HubClient>> clients;
    std::string primaryPeer;   // the first connection that sent packets; a serial text's sender
    HubItem serialBytes;       // size 0: none yet
    HubItem serialText;
    std::vector<HubItem> items;    // FromDevice's, reused
    std::vector<HubItem> wanted;   // one client's share, reused
    std::uint64_t framesFromDevice = 0;
};

}  // namespace canwire::hub
