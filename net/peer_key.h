// PeerKey: the text naming one TCP connection, "address:port" as "%s:%d" renders
// it into a zero-filled 64-byte buffer, so at most 63 characters.
// Example: ("10.0.0.7", 502) gives "10.0.0.7:502"; port 0 gives "10.0.0.7:0".
// Threading: pure function, any thread.
#pragma once

#include <array>
#include <cstdint>

namespace canwire::internal {

constexpr int PEER_KEY_SIZE = 64;
using PeerKeyBuffer = std::array<char, PEER_KEY_SIZE>;

PeerKeyBuffer MakePeerKey(const char* address, std::uint16_t port);

}  // namespace canwire::internal
