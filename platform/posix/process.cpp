// POSIX process set-up: there is no network stack to start and no timer
// resolution to raise, so every step succeeds without doing anything.
// Threading: registry only (first call, unload).
#include "platform/process.h"

namespace canwire::internal::platform {

int StartNetworking() { return 0; }
void StopNetworking() {}
void BeginTimerResolution() {}
void EndTimerResolution() {}

}  // namespace canwire::internal::platform
