// Ctrl-C for the command-line programs: the first interrupt (Ctrl-C, or a
// termination request) sets a stop flag that the program's loops poll.
// Threading: install once from the main thread; the flag is then set from the
// signal handler (POSIX) or the console control thread (Windows).
#pragma once

#include <atomic>

namespace canwire::internal::platform {

// Makes every later interrupt store true into `stop`, which must outlive the
// process's use of it (a static or a variable of main). A later call replaces the
// flag.
void InstallInterruptHandler(std::atomic<bool>& stop);

}  // namespace canwire::internal::platform
