// The receive path's entry (see receive_path.h): every read of a service lands in
// its connection's stream, found by slot, and the complete packets are dispatched.
// A connection's stream lives from its opening to its end: the bytes a dead
// connection left unfinished are freed with it and never joined to the next
// connection's bytes (a client's reconnection keeps its key, and so may a device
// reconnecting from the same port).
// The state of the read being dispatched lives on this path's stack (ReadState);
// only the buffers reused from read to read are kept, in the path (ReceiveScratch).
// Threading: the service's receive thread only, or the host thread that holds the
// reading turn in its stead (one at a time per device), which is also the only one
// to change the stream table while the service runs; no lock is taken here (streams
// have none) but the clock registry's, alone, when a read's mapping is published;
// dispatch reads views of the stream's storage that stay valid until this thread's
// next call on the stream.
#include <chrono>

#include "device/receive_path.h"

namespace canwire::internal {

ConnectionSlot ReceivePath::Opened(const char* peerKey) { return streams.Open(peerKey); }

void ReceivePath::Received(ConnectionSlot slot, const char* peerKey, const char* data, int length) {
    if (length > 0) FeedStream(slot, peerKey, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(length));
}

void ReceivePath::Closed(ConnectionSlot slot, const char*) { streams.Close(slot); }

void ReceivePath::FeedStream(ConnectionSlot slot, const char* peerKey, const std::uint8_t* data, std::uint32_t length) {
    PeerStream* stream = streams.Find(slot);
    if (stream == nullptr) return;
    // Every packet of this read arrived by now: the connection's clock learns from it.
    const std::int64_t arrivalUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    stream->Append(data, length);
    // Extraction runs even when nothing was appended: it picks up packets left in
    // the stream by an earlier call's cap.
    if (stream->ExtractViews(scratch.packets) == 0) return;
    ReadState read;
    read.slot = slot;
    read.serial = streams.Serial(slot);
    read.arrivalUs = arrivalUs;
    // Frames are queued only after their read's mapping is published: dispatch ends
    // with FlushReceived, which publishes whatever stamps the read brought, even
    // those of frames that queued nothing (channels not started).
    DispatchPackets(peerKey, read);
}

void ReceivePath::Free() {
    // The table and the scratch are given back, not only emptied: a burst of reads
    // may have grown them, and a disconnected device keeps nothing.
    streams.Free();
    scratch.Free();
}

}  // namespace canwire::internal
