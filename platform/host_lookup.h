// What the command-line programs ask the OS about addresses before they hand them
// to the library: a host name turned into a dotted IPv4 address, and why a local
// port cannot be listened on, in the OS's own words.
// Threading: pure calls into the OS resolver and socket layer, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace canwire::internal::platform {

// The first IPv4 address of `host` ("localhost", "device.lan", or "10.0.0.2"
// itself) as dotted text in `dotted`. False with the resolver's reason in `error`
// ("Name or service not known").
bool ResolveIpv4(const std::string& host, std::string& dotted, std::string& error);

// Tries to listen on TCP `port` of every local IPv4 address, as the library's
// server does, and lets it go at once. "" when that works, otherwise the OS's
// reason ("Address already in use").
std::string ListenProblem(std::uint16_t port);

// Whether ListenProblem's reason is the port being taken by another socket.
bool IsAddressInUse(const std::string& reason);

}  // namespace canwire::internal::platform
