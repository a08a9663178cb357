// Numbers and addresses on the tools' command lines: decimal numbers, seconds,
// ports, dotted IPv4 addresses, HOST:PORT, channel lists and the two device types.
// Every parser validates completely and returns false with one message that starts
// with `what` (the option as the user spelled it), leaving its output alone:
// "--count: 'x1' is not a number".
// Threading: pure functions and plain values, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace canwire::tools {

// Decimal digits only, no sign, at most `max`.
bool ParseUnsigned(const std::string& text, std::uint64_t max, const std::string& what, std::uint64_t& value,
                   std::string& error);
// Decimal with an optional fraction: "0.5", "2", ".25"; refuses signs, exponents
// and more than 9 whole digits: "--gap: 'x' is not a number".
bool ParseDecimal(const std::string& text, const std::string& what, double& value, std::string& error);
// Decimal with an optional fraction: "1.5" seconds; refuses negative values.
bool ParseSeconds(const std::string& text, const std::string& what, double& seconds, std::string& error);
// 1 to 65535 (`allowZero` lets 0 through, for "pick a free port").
bool ParsePort(const std::string& text, const std::string& what, bool allowZero, std::uint16_t& port,
               std::string& error);
// Dotted IPv4 as the library reads it: four decimal parts 0..255, no leading
// zeros, nothing around them: "127.0.0.1" (not "127.1", "010.0.0.1", "1.2.3.4 ").
bool ParseIpv4(const std::string& text, const std::string& what, std::string& error);
// "HOST:PORT" with a dotted IPv4 host.
bool ParseHostPort(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                   std::string& error);
// A dotted IPv4 address or a host name to resolve later: labels of letters,
// digits and '-' between dots ("device-1.lan", "localhost"); text of digits and
// dots only must be a dotted IPv4 address ("10.0.0" is refused as one).
bool ParseHostName(const std::string& text, const std::string& what, std::string& error);
// "HOST:PORT" with a dotted IPv4 address or a host name: "device.lan:4001".
bool ParseDeviceAddress(const std::string& text, const std::string& what, std::string& host, std::uint16_t& port,
                        std::string& error);
// "0,1,3" or "all" (every channel below `channelCount`); no duplicates.
bool ParseChannelList(const std::string& text, std::uint32_t channelCount, const std::string& what,
                      std::vector<std::uint32_t>& channels, std::string& error);
// The device types of the two models: "36" (2 channels) and "47" (4 channels).
bool ParseDeviceType(const std::string& text, const std::string& what, std::uint32_t& type, std::string& error);
// 2 for type 36, 4 for every other type (the library serves those as 4-channel).
std::uint32_t ChannelCountOfType(std::uint32_t type);

}  // namespace canwire::tools
