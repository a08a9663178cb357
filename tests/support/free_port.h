// Local ports for tests that must name a port before something else binds it: a
// server restarted on the same number, the library in server mode, a simulated
// device that connects to it. A test that can bind port 0 itself and keep the
// socket should do that instead; nothing here is needed then.
// Threading: the calling thread.
#pragma once

#include <cstdint>
#include <functional>

namespace canwire::internal::testsupport {

// A port of 127.0.0.1 that was free a moment ago: bound with port 0, read back and
// closed again; 0 when no socket could be bound. Another test running in parallel
// may take it before the caller binds it, so use OnFreePort where that matters.
std::uint16_t PickFreePort();

// Offers freshly picked ports to `bind` until it returns true (it bound the port),
// at most `attempts` times. Returns the port that `bind` took, or 0.
// Example: OnFreePort([&](std::uint16_t p) { server.emplace(p); return server->Start(); }).
std::uint16_t OnFreePort(const std::function<bool(std::uint16_t)>& bind, int attempts = 5);

}  // namespace canwire::internal::testsupport
