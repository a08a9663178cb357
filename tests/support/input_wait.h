// WaitForInput: a test's bounded wait for one socket to have something to read (a
// connection to accept, bytes, an end of stream or an error), on the platform's
// poller, as the transport and the simulated device wait.
// Threading: the calling thread; the socket may be shut down from another thread
// meanwhile (the wait then ends with the socket readable).
#pragma once

#include <chrono>

#include "platform/socket.h"

namespace canwire::internal::testsupport {

// True when `socket` has input within `timeout`; false on time-out, for a null
// socket or when the OS gives no wait. Reads nothing.
bool WaitForInput(const platform::SharedSocket& socket, std::chrono::milliseconds timeout);

}  // namespace canwire::internal::testsupport
