// StreamTable: the connections' streams by slot (see stream_table.h).
// Threading: the table's one thread at a time; `live` is an atomic for Count().
#include "device/stream_table.h"

#include <string>

namespace canwire::internal {

ConnectionSlot StreamTable::Open(const char* peerKey) {
    auto stream = std::make_unique<PeerStream>(std::string(peerKey));
    live.fetch_add(1);
    ConnectionSlot slot = 0;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        entries.emplace_back();
        slot = static_cast<ConnectionSlot>(entries.size() - 1);
    }
    Entry& entry = entries[slot];
    entry.stream = std::move(stream);
    entry.serial = nextSerial++;  // its clock was freed with the slot's last stream
    return slot;
}

void StreamTable::Close(ConnectionSlot slot) {
    if (Find(slot) == nullptr) return;
    entries[slot].stream.reset();
    entries[slot].clock.reset();
    freeSlots.push_back(slot);
    live.fetch_sub(1);
}

ConnectionClock& StreamTable::Clock(ConnectionSlot slot) {
    std::unique_ptr<ConnectionClock>& clock = entries[slot].clock;
    if (!clock) clock = std::make_unique<ConnectionClock>();
    return *clock;
}

void StreamTable::Free() {
    std::vector<Entry>().swap(entries);
    std::vector<ConnectionSlot>().swap(freeSlots);
    live.store(0);
}

}  // namespace canwire::internal
