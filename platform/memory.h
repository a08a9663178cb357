// ReturnFreedMemory: hands the heap's free pages back to the OS. The C library
// keeps freed blocks for reuse (a receive thread's arena keeps what a burst left),
// so a process's resident size stays at its peak after a large buffer is freed
// unless this is called. Costs a walk over the heap: call it after freeing a large
// buffer, never per operation.
// Threading: any thread, no lock of the caller held.
#pragma once

namespace canwire::internal::platform {

void ReturnFreedMemory();

}  // namespace canwire::internal::platform
