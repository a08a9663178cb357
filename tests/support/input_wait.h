// WaitForInput and InputWait: a test's bounded wait for one socket to have
// something to read (a connection to accept, bytes, an end of stream or an error),
// on the platform's poller, as the transport and the simulated device wait.
// Threading: the calling thread; the socket may be shut down from another thread
// meanwhile (the wait then ends with the socket readable).
#pragma once

#include <chrono>
#include <memory>

#include "platform/socket.h"

namespace canwire::internal::testsupport {

// True when `socket` has input within `timeout`; false on time-out, for a null
// socket or when the OS gives no wait. Reads nothing.
bool WaitForInput(const platform::SharedSocket& socket, std::chrono::milliseconds timeout);

// The same wait, for a loop that waits on one socket again and again (a reader of
// megabytes): the poller is made once, not for every wait, which under wine costs
// several slow socket calls each time. Holds `socket` open while it lives.
class InputWait {
public:
    explicit InputWait(platform::SharedSocket socket);
    ~InputWait();
    InputWait(const InputWait&) = delete;
    InputWait& operator=(const InputWait&) = delete;
    // As WaitForInput.
    bool Wait(std::chrono::milliseconds timeout);

private:
    platform::SharedSocket socket;
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace canwire::internal::testsupport
