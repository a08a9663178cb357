// Figures of this process for the growth and leak checks of the fault tests and the
// soak: heap bytes in use, resident memory, and open descriptors (the count every
// suite shares). Each is -1 where
// the platform cannot tell (on Windows, where under wine /proc describes the
// emulator), and the checks that need one then skip.
// Threading: any thread.
#pragma once

#include <cstdint>

#include "tests/support/process_counts.h"

namespace canwire::internal::e2e {

// Bytes the allocator has handed out and not had back (under a sanitizer, its own
// count, which leaves out its quarantine of freed blocks).
std::int64_t HeapBytesInUse();
std::int64_t ResidentBytes();
using testsupport::OpenDescriptorCount;
// True in a sanitizer build, where resident memory says little about leaks (the
// runtime keeps freed blocks aside for a while).
bool UnderSanitizer();
// Whether the OS tells the library how many bytes a connection it gives up still
// held (Linux does; Winsock does not, so LinkStatus.framesLost stays 0 there and a
// check of lost frames against it cannot be made).
bool KernelHeldBytesCounted();

}  // namespace canwire::internal::e2e
