// DeviceTexts: the texts learnt from the device (see device_texts.h).
// Threading: under `mutex`, which calls nothing out; the hex is made before it.
#include "device/device_texts.h"

#include <algorithm>

#include "protocol/hex.h"

namespace canwire::internal {

void DeviceTexts::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    primaryPeer.clear();
    serialHex.clear();
    serialText.clear();
}

void DeviceTexts::NoteList(const char* peerKey) {
    std::lock_guard<std::mutex> guard(mutex);
    if (primaryPeer.empty()) primaryPeer = peerKey;
}

void DeviceTexts::SerialBytes(const char* peerKey, const std::uint8_t* payload, std::size_t length) {
    const std::size_t n = std::min(length, SERIAL_BYTES_USED);
    std::string hex = BytesToHex(payload, static_cast<std::int32_t>(n));
    std::lock_guard<std::mutex> guard(mutex);
    if (primaryPeer == peerKey) serialHex = std::move(hex);
}

void DeviceTexts::SerialText(const char* peerKey, const std::uint8_t* payload, std::size_t length) {
    const std::size_t n = std::min(length, SERIAL_TEXT_USED);
    std::lock_guard<std::mutex> guard(mutex);
    primaryPeer = peerKey;
    serialText.assign(reinterpret_cast<const char*>(payload), n);
}

DeviceTexts::Snapshot DeviceTexts::Read() const {
    std::lock_guard<std::mutex> guard(mutex);
    return Snapshot{serialText.empty() ? serialHex : serialText, primaryPeer};
}

}  // namespace canwire::internal
