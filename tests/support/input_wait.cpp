// WaitForInput on a poller of its own, InputWait on one it keeps. Threading: see
// input_wait.h.
#include "tests/support/input_wait.h"

#include "platform/poller.h"

namespace canwire::internal::testsupport {

bool WaitForInput(const platform::SharedSocket& socket, std::chrono::milliseconds timeout) {
    if (!socket) return false;
    platform::Poller poller;
    if (!poller.IsValid() || !poller.Add(socket->Native(), 0)) return false;
    std::uint32_t token = 0;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count() > 0x7FFFFFFF ? 0x7FFFFFFF : timeout.count();
    const int result = poller.Wait(&token, 1, static_cast<std::int32_t>(ms));
    poller.Remove(socket->Native());  // `socket` holds the handle open until here
    return result > 0;
}

struct InputWait::State {
    platform::Poller poller;
    bool added = false;
};

InputWait::InputWait(platform::SharedSocket socket_) : socket(std::move(socket_)), state(std::make_unique<State>()) {
    state->added = socket && state->poller.IsValid() && state->poller.Add(socket->Native(), 0);
}

InputWait::~InputWait() {
    if (state->added) state->poller.Remove(socket->Native());
}

bool InputWait::Wait(std::chrono::milliseconds timeout) {
    if (!state->added) return false;
    std::uint32_t token = 0;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count() > 0x7FFFFFFF ? 0x7FFFFFFF : timeout.count();
    return state->poller.Wait(&token, 1, static_cast<std::int32_t>(ms)) > 0;
}

}  // namespace canwire::internal::testsupport
