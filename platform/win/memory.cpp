// ReturnFreedMemory on Windows: the process heap decommits large free blocks by
// itself; HeapCompact coalesces what is left.
// Threading: see platform/memory.h.
#include "platform/memory.h"

#include <windows.h>

namespace canwire::internal::platform {

void ReturnFreedMemory() { (void)::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace canwire::internal::platform
