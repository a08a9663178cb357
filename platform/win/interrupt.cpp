// Ctrl-C on Windows: the console control handler stores true into the installed
// flag for Ctrl-C, Ctrl-Break and console close, and tells the system the event
// was handled so that the program can end its loops and clean up by itself.
// Threading: installed from the main thread; the handler runs on a thread the
// system creates.
#include "platform/interrupt.h"

#include <windows.h>

namespace canwire::internal::platform {

namespace {

std::atomic<std::atomic<bool>*> installedFlag{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            std::atomic<bool>* flag = installedFlag.load();
            if (flag != nullptr) flag->store(true);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

}  // namespace

void InstallInterruptHandler(std::atomic<bool>& stop) {
    installedFlag.store(&stop);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace canwire::internal::platform
