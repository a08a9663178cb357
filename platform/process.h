// Process-wide set-up the registry runs once: the network stack and the 1 ms
// timer resolution, and their undoing when the library is unloaded.
// Threading: called by the registry on the host's first call and at unload only.
#pragma once

namespace canwire::internal::platform {

// Starts the network stack (Winsock 2.2 on Windows). Returns 0 on success or the
// platform's error code; on POSIX there is nothing to start and it returns 0.
int StartNetworking();
// Undoes StartNetworking; called whether or not the start succeeded.
void StopNetworking();

// Raise the process timer resolution to 1 ms, and restore it. No-ops on POSIX,
// where sleeps already have fine resolution.
void BeginTimerResolution();
void EndTimerResolution();

}  // namespace canwire::internal::platform
