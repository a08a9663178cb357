// Windows process set-up: Winsock 2.2 and the multimedia timer's 1 ms resolution.
// Threading: registry only (first call, unload).
#include "platform/process.h"

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

namespace canwire::internal::platform {

int StartNetworking() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void StopNetworking() { WSACleanup(); }

void BeginTimerResolution() { timeBeginPeriod(1); }
void EndTimerResolution() { timeEndPeriod(1); }

}  // namespace canwire::internal::platform
