// ParseDottedQuad: the one reading of an IPv4 address text, shared by the library
// (the client's target) and the tools (their --address options): exactly four
// decimal parts 0..255, joined by single dots, with nothing before, between or
// after them and no leading zero in a part ("0" itself is a part). Example:
// "192.168.1.10" gives C0 A8 01 0A. Refused, among others: "1.2.3" and "127.1" (the
// classic parser's 1.2.0.3 and 127.0.0.1), "0x7f.0.0.1", "010.0.0.1" (octal 8 to
// the classic parser), "1.2.3.4 " and "1.2.3.4\n", "+1.2.3.4", "1.2.3.4.".
// Threading: pure function, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace canwire::internal {

// True with the four parts in `octets` (first part first, as they go on the wire);
// false, with `octets` untouched, for any other text.
bool ParseDottedQuad(const std::string& text, std::array<std::uint8_t, 4>& octets);

}  // namespace canwire::internal
