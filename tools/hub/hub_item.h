// HubItem: one entry of a served client's outgoing queue: a packet of the device's
// protocol as the device sent it (or as the hub built it for a client's frame),
// stamped with the host time it reached the hub, or a line of text a session
// answers with. Fixed size, so that a queue of them allocates only as it grows.
// Example: a frame on channel 1 is kind Packet, size 24, bytes AA 01 .. 01 ..,
// channel 1; "< ok >" is kind Text, size 6.
// Threading: plain values and pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/packet.h"

namespace canwire::hub {

enum class ItemKind : std::uint8_t {
    Packet = 0,  // bytes[0..size) are one packet of the device protocol
    Text = 1,    // bytes[0..size) are a line of a text protocol
    // A Text after which the writer pauses kHoldAfterMs before the next item, so
    // that a client reading an answer whole (socketcand's "< ok >") gets it alone.
    TextThenHold = 2,
    Finish = 3,  // the writer writes nothing more and ends the stream in order
};

// The longest packet a client is sent: a serial text's 32 bytes used and the
// header. Longer payloads are cut to what any receiver reads of them.
constexpr std::size_t kItemBytes = 37;

struct HubItem {
    std::int64_t hostMicros = 0;  // wall clock, µs since 1970, when it reached the hub
    ItemKind kind = ItemKind::Packet;
    std::uint8_t size = 0;
    std::uint8_t channel = 0;     // a CAN packet's channel byte
    std::uint8_t bytes[kItemBytes] = {};

    std::uint8_t Type() const { return bytes[1]; }
    bool IsCan() const { return kind == ItemKind::Packet && Type() == internal::PT_CAN; }
};
static_assert(sizeof(HubItem) == 48, "HubItem is 48 bytes");

// How long a writer pauses after a TextThenHold item.
constexpr std::int64_t kHoldAfterMs = 200;

// Payload bytes a receiver of the device protocol reads of each packet type: CAN
// 20, report 24, serial bytes 20, marker 0, serial text 32. A CAN packet with a
// shorter payload is read by nobody. Returns false for a packet no client is sent
// (a heartbeat, a short CAN packet); otherwise `item` holds it, cut to what is read
// and its checksum made right for the bytes kept.
bool MakePacketItem(const internal::PacketView& packet, std::int64_t hostMicros, HubItem& item);
// A text line (at most kItemBytes bytes; longer text is cut).
HubItem MakeTextItem(const std::string& text, ItemKind kind = ItemKind::Text);

}  // namespace canwire::hub
