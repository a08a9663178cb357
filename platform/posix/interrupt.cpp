// Ctrl-C on POSIX: SIGINT and SIGTERM store true into the installed flag. A
// lock-free atomic store is the only thing the handler does, which is safe in a
// signal handler. SIGPIPE is ignored so that a closed pipe or socket gives an
// error result instead of ending the program.
// Threading: installed from the main thread; the handler runs on any thread.
#include "platform/interrupt.h"

#include <signal.h>

namespace canwire::internal::platform {

namespace {

std::atomic<std::atomic<bool>*> installedFlag{nullptr};

extern "C" void OnInterrupt(int) {
    std::atomic<bool>* flag = installedFlag.load();
    if (flag != nullptr) flag->store(true);
}

}  // namespace

void InstallInterruptHandler(std::atomic<bool>& stop) {
    installedFlag.store(&stop);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace canwire::internal::platform
