// StreamTable: one PeerStream per live connection, indexed by the connection's
// slot, with the slots that are free again, each connection's serial (counted from
// 1 since the start that connected the device) and its clock. A slot freed by a
// closed connection is the next one a new connection gets, so a server that serves
// many devices in turn keeps its table as large as the most it served at once.
// The clock (2 KB) is made at the connection's first stamped read and freed with
// its stream, so a connection that brings no stamp costs none.
// Threading: one thread at a time changes and reads the table (the service's
// receive thread or the host thread reading in its stead, or a life-cycle call while
// no receive thread runs); Count() only is read by any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/connection_clock.h"
#include "net/service.h"
#include "protocol/peer_stream.h"

namespace canwire::internal {

class StreamTable {
public:
    // A new connection of `peerKey`: a stream in the slot freed last, or in a new
    // slot at the end; its serial is the next one. Example: open, open, close(0),
    // open gives slots 0, 1, 0 and serials 1, 2, 3.
    ConnectionSlot Open(const char* peerKey);
    // The connection in `slot` ended: its stream and clock are freed and the slot
    // is free. A slot that holds no stream is left alone.
    void Close(ConnectionSlot slot);
    // The stream in `slot`, or null when the slot holds none.
    PeerStream* Find(ConnectionSlot slot) const {
        return slot < entries.size() ? entries[slot].stream.get() : nullptr;
    }
    // The serial of the connection in a live `slot`.
    std::uint32_t Serial(ConnectionSlot slot) const { return entries[slot].serial; }
    // The clock of the connection in a live `slot`, made at the first call.
    ConnectionClock& Clock(ConnectionSlot slot);
    // Streams held now: connections opened and not yet closed.
    std::size_t Count() const { return live.load(); }
    // Every stream, clock and slot freed, and the memory given back, not only
    // emptied: a burst of connections may have grown the table.
    void Free();
    // The next connection's serial is 1 again (a new start).
    void RestartSerials() { nextSerial = 1; }

private:
    struct Entry {
        std::unique_ptr<PeerStream> stream;  // null: the slot is free
        std::uint32_t serial = 0;
        std::unique_ptr<ConnectionClock> clock;  // null until the first stamped read
    };
    std::vector<Entry> entries;
    std::vector<ConnectionSlot> freeSlots;
    std::atomic<std::size_t> live{0};  // entries that hold a stream
    std::uint32_t nextSerial = 1;
};

}  // namespace canwire::internal
