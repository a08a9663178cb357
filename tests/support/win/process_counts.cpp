// Resource counts for leak checks: not available on Windows (under wine, /proc
// describes the emulator's own process), so the checks that need them skip.
// Threading: any thread.
#include "tests/support/process_counts.h"

namespace canwire::internal::testsupport {

int OpenDescriptorCount() { return -1; }
int ThreadCount() { return -1; }

}  // namespace canwire::internal::testsupport
