// The receive path's entry: every read of a service lands here with its peer key,
// is appended to that peer's stream, and the complete packets are dispatched.
// Threading: the service's receive thread only (one at a time per device); takes
// streamsMutex to find the stream, releases it, then the stream's own mutex inside
// Append / ExtractViews; dispatch runs with no stream lock held, on views of the
// stream's storage that stay valid until this thread's next call on the stream.
#include <cstring>

#include "device/device.h"

namespace canwire {

void Device::OnData(const char* peerKey, const std::uint8_t* data, std::uint32_t length) {
    PeerStream& stream = FindOrCreateStream(peerKey);
    stream.Append(data, length);
    // Extraction runs even when nothing was appended: it picks up packets left in
    // the stream by an earlier call's cap.
    if (stream.ExtractViews(rxPackets) != 0) DispatchPackets(peerKey, rxPackets);
}

PeerStream& Device::FindOrCreateStream(const char* peerKey) {
    std::lock_guard<std::mutex> guard(streamsMutex);
    const std::size_t keyLength = std::strlen(peerKey);
    for (const auto& stream : streams) {
        const std::string& key = stream->PeerKey();
        if (key.size() == keyLength && std::memcmp(key.data(), peerKey, keyLength) == 0) return *stream;
    }
    streams.push_back(std::make_unique<PeerStream>(std::string(peerKey, keyLength)));
    return *streams.back();
}

}  // namespace canwire
