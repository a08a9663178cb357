// canwire/cpp/link_state.hpp: the state of a device's link as an enum, the one type
// both the C++ interface and the library's own link record use.
// Threading: a plain value; any thread.
#ifndef CANWIRE_CPP_LINK_STATE_HPP
#define CANWIRE_CPP_LINK_STATE_HPP

#include <cstdint>

#include "canwire/canwire.h"

namespace canwire {

// The state LinkStatus reports; the values are the CANWIRE_LINK_* states.
enum class LinkState : std::uint32_t {
    Stopped = CANWIRE_LINK_STOPPED,        // no channel started
    Connecting = CANWIRE_LINK_CONNECTING,  // client: a connect attempt is under way
    Connected = CANWIRE_LINK_CONNECTED,    // client: connected; server: listening
    Waiting = CANWIRE_LINK_WAITING         // client: waiting to reconnect
};

}  // namespace canwire

#endif  // CANWIRE_CPP_LINK_STATE_HPP
