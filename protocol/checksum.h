// XOR over a packet with its checksum byte left out.
// The heartbeat is AA 03 A8 01 00: A8 = AA ^ 03 ^ 01 ^ 00.
// Threading: pure function, any thread.
#pragma once
#include <cstdint>

namespace canwire::internal {

// XOR of bytes[0 .. count-1] except bytes[skip]. count <= 0 gives 0; a skip index
// outside the range gives the plain XOR of all bytes.
std::uint8_t Checksum(const std::uint8_t* bytes, std::int32_t count, std::int32_t skip);

}  // namespace canwire::internal
