// PeerKey formatting. Threading: pure function, any thread.
#include "net/peer_key.h"

#include <cstdio>

namespace canwire::internal {

PeerKeyBuffer MakePeerKey(const char* address, std::uint16_t port) {
    PeerKeyBuffer key{};
    std::snprintf(key.data(), key.size(), "%s:%d", address ? address : "", static_cast<int>(port));
    return key;
}

}  // namespace canwire::internal
