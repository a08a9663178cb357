// DeviceTexts: what the device said about itself: the primary peer (the key of the
// connection whose serial the board information shows), the serial as hex of the
// serial-bytes packet and the serial text. The first list delivered after a Clear
// names the primary peer; the sender of serial text always becomes primary, and
// serial bytes count only from the primary peer.
// Threading: one leaf mutex; written on the receive thread, cleared by a start
// before its receive thread runs, read whole by host threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace canwire::internal {

class DeviceTexts {
public:
    // Serial bytes beyond these are ignored (20 bytes are 40 hex characters).
    static constexpr std::size_t SERIAL_BYTES_USED = 20;
    static constexpr std::size_t SERIAL_TEXT_USED = 32;

    struct Snapshot {
        std::string serial;  // the serial text, or the serial bytes' hex without one
        std::string peer;    // the primary peer, "" before any list
    };

    void Clear();
    // A list of packets from `peerKey` is about to be dispatched.
    void NoteList(const char* peerKey);
    void SerialBytes(const char* peerKey, const std::uint8_t* payload, std::size_t length);
    // Taken byte for byte: a NUL does not end the text.
    void SerialText(const char* peerKey, const std::uint8_t* payload, std::size_t length);
    Snapshot Read() const;

private:
    mutable std::mutex mutex;
    std::string primaryPeer;
    std::string serialHex;
    std::string serialText;
};

}  // namespace canwire::internal
