// Byte offsets and flag bits of the 24-byte PT_CAN packet, shared by the frame and
// the error-event codecs:
//   0 sync | 1 type | 2 checksum | 3 length 0x14 | 4..7 time stamp | 8..11 id |
//   12..13 flags | 14 channel | 15 length code | 16..23 data
// Threading: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canwire::internal::can_layout {

constexpr std::size_t OFFSET_TIMESTAMP = 4;
constexpr std::size_t OFFSET_ID = 8;
constexpr std::size_t OFFSET_FLAGS = 12;
constexpr std::size_t OFFSET_CHANNEL = 14;
constexpr std::size_t OFFSET_LENGTH = 15;
constexpr std::size_t OFFSET_DATA = 16;

constexpr std::uint16_t FLAG_SEND_MODE_MASK = 0x000F;
constexpr int FLAG_REMOTE_SHIFT = 5;
constexpr int FLAG_EXTENDED_SHIFT = 6;
constexpr std::uint16_t FLAG_ERROR = 0x0080;  // the data bytes describe a bus error event

}  // namespace canwire::internal::can_layout
