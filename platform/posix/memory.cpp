// ReturnFreedMemory on Linux: malloc_trim releases the free pages of every arena
// of the C library's heap, not only the top of the main heap.
// Threading: see platform/memory.h.
#include "platform/memory.h"

#include <malloc.h>

namespace canwire::internal::platform {

void ReturnFreedMemory() { (void)::malloc_trim(0); }

}  // namespace canwire::internal::platform
