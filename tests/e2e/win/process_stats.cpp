// Process figures on Windows: not available (under wine, /proc describes the
// emulator's own process), so the checks that need them skip.
// Threading: any thread.
#include "tests/e2e/process_stats.h"

namespace canwire::internal::e2e {

std::int64_t HeapBytesInUse() { return -1; }
std::int64_t ResidentBytes() { return -1; }
bool UnderSanitizer() { return false; }

bool KernelHeldBytesCounted() { return false; }

}  // namespace canwire::internal::e2e
