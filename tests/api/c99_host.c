/* A C99 host: compiles against the public header with -Wall -Wextra -Werror
 * -pedantic, links the shared object, and checks the record sizes it sees. */
#include <stdio.h>

#include "canwire/canwire.h"

int main(void) {
    int ok = sizeof(CanFrame) == 24 && sizeof(ErrInfo) == 8 && sizeof(BoardInfo) == 80 &&
             sizeof(DeviceReport) == 24 && sizeof(ClientInfo) == 32 && sizeof(ReportBuffer) == 16;
    BoardInfo info;
    if (VCI_OpenDevice(36, 0) != 1) ok = 0;
    if (VCI_ReadBoardInfo(36, 0, &info) != 1 || info.channelCount != 2) ok = 0;
    if (VCI_CloseDevice(36, 0) != 1) ok = 0;
    printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
