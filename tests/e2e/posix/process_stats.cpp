// Process figures on Linux: the allocator's own count (glibc's mallinfo2, or the
// sanitizer runtime's) and VmRSS from /proc/self/status.
// Threading: any thread.
#include "tests/e2e/process_stats.h"

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CANWIRE_SANITIZER_HEAP 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace canwire::internal::e2e {

std::int64_t HeapBytesInUse() {
#ifdef CANWIRE_SANITIZER_HEAP
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

bool UnderSanitizer() {
#ifdef CANWIRE_SANITIZER_HEAP
    return true;
#else
    return false;
#endif
}

std::int64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
    }
    return -1;
}

bool KernelHeldBytesCounted() { return true; }

}  // namespace canwire::internal::e2e
