// The byte forms of the references that are not settings: pure functions from the
// device's values to the bytes a get writes, and from the bytes a set reads.
// Threading: pure; any thread.
#pragma once

#include <cstdint>

#include "net/link_record.h"

namespace canwire::internal {

// Longest link or connect timeout taken (types 13, 14): ten minutes.
constexpr std::uint32_t MAX_TIMEOUT_MS = 600000;

// 4 bytes, little-endian on the hosts the library runs on.
void StoreU32(void* data, std::uint32_t value);
// A timeout set (4-byte ms): false for 0, which no connection could be made or kept
// with, and for more than MAX_TIMEOUT_MS.
bool ReadTimeoutMs(const void* data, std::int32_t& ms);
// Type 11: 16 bytes, one 32-bit count per channel, channel 0 first; the counts of
// the first `channels` from `dropped`, 0 for the rest, a count past 2^32 - 1 held
// at 0xFFFFFFFF rather than wrapped.
void StoreDropCounts(const std::uint64_t* dropped, std::uint32_t channels, void* data);
// Type 12: the LinkStatus record of a snapshot; frames lost held at 2^32 - 1 and
// the reason cut to 63 bytes and a NUL.
void StoreLinkStatus(const LinkSnapshot& snapshot, void* data);

}  // namespace canwire::internal
