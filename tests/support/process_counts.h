// Open descriptors and threads of this process, for the leak checks of every suite.
// Each is -1 where it cannot be counted (on Windows: under wine, /proc describes the
// emulator's own process); two such counts compare equal, and the checks skip.
// Threading: any thread.
#pragma once

namespace canwire::internal::testsupport {

int OpenDescriptorCount();
int ThreadCount();

}  // namespace canwire::internal::testsupport
