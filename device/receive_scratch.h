// What the receive path keeps while it turns one read into queued state: the
// buffers reused from read to read (so a read in full flow allocates nothing) and,
// on the stack of the call that dispatches it, the read's own state.
// Threading: the receive path's reading thread only (one at a time per device);
// Free runs in a disconnect, after the service's threads have stopped.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "canwire/canwire.h"
#include "device/model_table.h"
#include "net/service.h"
#include "protocol/packet.h"

namespace canwire::internal {

// Kept across reads for their capacity: the packets of the read, and the frames and
// markers one list brings each channel, in order, pushed onto its queue under one
// lock at the end of the list.
struct ReceiveScratch {
    std::vector<PacketView> packets;
    std::array<std::vector<CanFrame>, MAX_CHANNELS> batches;

    // Given back, not only emptied: a burst of reads may have grown them.
    void Free() {
        std::vector<PacketView>().swap(packets);
        for (std::vector<CanFrame>& batch : batches) std::vector<CanFrame>().swap(batch);
    }
};

// One read being dispatched: its connection, that connection's serial (its frames
// carry it), when the read arrived, and the newest device stamp among its frames
// so far, with whether one was noted since the read's mapping was last published.
struct ReadState {
    ConnectionSlot slot = 0;
    std::uint32_t serial = 1;
    std::int64_t arrivalUs = 0;
    bool stamped = false;
    std::uint32_t newestStamp = 0;
    bool unpublished = false;

    // A frame's stamp (never 0): kept when it is the newest, as a 32-bit count that
    // wraps (0x00000002 is newer than 0xFFFFFFF0).
    void NoteStamp(std::uint32_t stamp) {
        if (!stamped || static_cast<std::int32_t>(stamp - newestStamp) > 0) newestStamp = stamp;
        stamped = true;
        unpublished = true;
    }
};

}  // namespace canwire::internal
