// WaitForInput on a poller of its own. Threading: see input_wait.h.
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

}  // namespace canwire::internal::testsupport
