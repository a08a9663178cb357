// BytesToHex: each byte as two upper-case hex digits ("%02X"), no separator.
// Example: 01 AB gives "01AB". Absent bytes or a count of 0 or less give "".
// Threading: pure function, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace canwire::internal {

std::string BytesToHex(const std::uint8_t* bytes, std::int32_t count);

}  // namespace canwire::internal
