/* canwire.h: the C interface a host compiles against to drive a network-attached
 * CAN-bus interface device: fourteen VCI_ functions and the packed records they
 * exchange. Usable from C99 and C++; every record has a fixed little-endian layout.
 * Threading: any function may be called from any thread beside any other call, on
 * one device or several, from the first call to the unloading of the library; no
 * overlap of calls can make the library touch freed memory or hang. The calls that
 * change a device's life (VCI_OpenDevice, VCI_CloseDevice, VCI_StartCAN,
 * VCI_ResetCAN, VCI_InitCAN, VCI_SetReference) run one at a time per device, and
 * the data calls never wait for them. A call on a device being closed returns 0;
 * VCI_CloseDevice returns once no call is inside the device. A reset of a channel,
 * or a close, makes a VCI_Receive waiting on it return at once with what it has.
 * What overlapping calls return is in docs/api.md (Threading). Close every device
 * before the library is unloaded.
 * Reference: docs/api.md */
#ifndef CANWIRE_H
#define CANWIRE_H

#include <stddef.h>
#include <stdint.h>

#ifndef CANWIRE_API
#  if defined(CANWIRE_BUILDING_LIBRARY) && defined(__GNUC__) && defined(__ELF__)
#    define CANWIRE_API __attribute__((visibility("default")))
#  else
#    define CANWIRE_API
#  endif
#endif

/* The version of this header and of the library built with it, e.g. "0.1.0". A host
 * may test it at compile time (CANWIRE_VERSION_MAJOR == 0) or print it. The build
 * refuses to configure when these differ from the project's version. */
#define CANWIRE_VERSION_MAJOR 0
#define CANWIRE_VERSION_MINOR 1
#define CANWIRE_VERSION_PATCH 0
#define CANWIRE_VERSION_STRING "0.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Device types of the two models; any other type is served as a 4-channel device. */
#define CANWIRE_DEVICE_TYPE_2CH 36u
#define CANWIRE_DEVICE_TYPE_4CH 47u

/* Reference types of VCI_GetReference / VCI_SetReference. */
enum {
    CANWIRE_REF_REMOTE_IP = 0,    /* get/set: NUL-terminated address text (client mode) */
    CANWIRE_REF_REMOTE_PORT = 1,  /* get: 4 bytes; set: reads 2 bytes */
    CANWIRE_REF_LOCAL_PORT = 2,   /* get: 4 bytes; set: reads 2 bytes (server mode) */
    CANWIRE_REF_WORK_MODE = 4,    /* get/set: 4 bytes; 1 = server, any other = client */
    CANWIRE_REF_PEER_COUNT = 5,   /* get: 4 bytes, connected devices in server mode */
    CANWIRE_REF_PEER_INFO = 6,    /* get: ClientInfo, index in, port/handle/ip out */
    CANWIRE_REF_DROP_PEER = 7,    /* set: ClientInfo, handle in */
    CANWIRE_REF_REPORTS = 9,      /* get: ReportBuffer, moves queued DeviceReports */
    CANWIRE_REF_REPORT_COUNT = 10, /* get: 4 bytes, queued DeviceReports */
    CANWIRE_REF_RX_DROPPED = 11,  /* get: 16 bytes, four uint32_t, one per channel: frames a
                                   * full receive queue dropped since the device opened */
    CANWIRE_REF_LINK_STATUS = 12, /* get: LinkStatus, the connection as the library sees it */
    CANWIRE_REF_LINK_TIMEOUT = 13, /* get/set: 4 bytes, ms a link may leave data unacknowledged
                                    * before it is given up; used from the next connection */
    CANWIRE_REF_CONNECT_TIMEOUT = 14, /* get/set: 4 bytes, ms one connect attempt may take;
                                       * used from the next attempt */
    CANWIRE_REF_CLOCK = 15        /* get: ClockSync, how device time stamps map to host time */
};

/* LinkStatus.state */
enum {
    CANWIRE_LINK_STOPPED = 0,     /* no channel started */
    CANWIRE_LINK_CONNECTING = 1,  /* client: a connect attempt is under way */
    CANWIRE_LINK_CONNECTED = 2,   /* client: connected; server: listening */
    CANWIRE_LINK_WAITING = 3      /* client: waiting to reconnect */
};

/* LinkStatus.lastError: why the link last failed (0 while nothing has failed). */
enum {
    CANWIRE_LINK_OK = 0,
    CANWIRE_LINK_REFUSED = 1,     /* connection refused */
    CANWIRE_LINK_TIMED_OUT = 2,   /* a connect attempt took longer than the connect timeout */
    CANWIRE_LINK_RESET = 3,       /* connection reset by the device */
    CANWIRE_LINK_UNREACHABLE = 4, /* network or address unreachable */
    CANWIRE_LINK_CLOSED = 5,      /* the device closed the connection */
    CANWIRE_LINK_DEAD = 6,        /* nothing acknowledged within the link timeout */
    CANWIRE_LINK_STALLED = 7,     /* a write did not complete within its bound */
    CANWIRE_LINK_BAD_ADDRESS = 8, /* the address is not four dotted decimal parts 0..255
                                   * ("bad address 'TEXT'"), or cannot be used */
    CANWIRE_LINK_LISTEN_FAILED = 9, /* server: the local port cannot be listened on */
    CANWIRE_LINK_OTHER = 255      /* any other failure; reason says which */
};

#pragma pack(push, 1)

/* One CAN frame, 24 bytes. Received frames carry sendMode 255 and, in reserved[1..2]
 * (little-endian), the serial of their connection minus 1 (ClockSync); a marker frame
 * is all zero but reserved[0] = 1. */
typedef struct CanFrame {
    uint32_t id;           /* identifier, 11 or 29 bits, not masked */
    uint32_t timestamp;    /* received: device time stamp; ignored on transmit */
    uint8_t hasTimestamp;  /* received: 1 when timestamp != 0 */
    uint8_t sendMode;      /* transmit: low 4 bits travel; received: 255 */
    uint8_t isRemote;      /* 1 = remote frame */
    uint8_t isExtended;    /* 1 = 29-bit identifier */
    uint8_t length;        /* data length code, passed through unchecked */
    uint8_t data[8];       /* all 8 bytes travel whatever length says */
    uint8_t reserved[3];
} CanFrame;

/* One bus error event, 8 bytes; errorCode 0 means no event. */
typedef struct ErrInfo {
    uint32_t errorCode;    /* 0x01, 0x02, 0x04 or 0x20 */
    uint8_t errorData[3];
    uint8_t spare;
} ErrInfo;

/* Board information, 80 bytes. serial and peerText are fixed-width, not terminated
 * when full. */
typedef struct BoardInfo {
    uint16_t fixedWord0;   /* 0x0100 */
    uint16_t fixedWord1;   /* 0x0100 */
    uint16_t fixedWord2;   /* 0x0100 */
    uint16_t fixedWord3;   /* 0x0100 */
    uint16_t zeroWord;
    uint8_t channelCount;  /* 2 or 4 */
    char serial[20];       /* offset 11 */
    char peerText[40];     /* offset 31: the primary peer, "address:port" */
    uint8_t pad71;
    uint16_t workMode;     /* offset 72: low 16 bits of the work mode */
    uint16_t hasPeer;      /* offset 74: 1 when peerText is set */
    uint8_t reserved[4];
} BoardInfo;

/* One device report, 24 bytes, fields as the device sent them (turned to host order). */
typedef struct DeviceReport {
    uint32_t dword0;
    uint32_t dword1;
    uint32_t dword2;
    uint16_t word0;
    uint16_t word1;
    uint16_t word2;
    uint16_t word3;
    uint16_t word4;
    uint16_t word5;
} DeviceReport;

/* A connected device in server mode (reference types 6 and 7), 32 bytes. */
typedef struct ClientInfo {
    int32_t index;         /* type 6 input: position in the peer list */
    uint32_t port;         /* type 6 output */
    uint64_t handle;       /* type 6 output / type 7 input: low 32 bits are the handle */
    char ip[16];           /* type 6 output: dotted address with its NUL */
} ClientInfo;

/* Where reference type 9 moves queued reports, 16 bytes on a 64-bit host. */
typedef struct ReportBuffer {
    DeviceReport* reports;
    uint32_t count;        /* records the array can take */
    uint32_t unused;
} ReportBuffer;

/* The link as the library sees it (reference type 12), 96 bytes. */
typedef struct LinkStatus {
    uint32_t state;            /* CANWIRE_LINK_STOPPED ... CANWIRE_LINK_WAITING */
    uint32_t connectionsMade;  /* since the device opened */
    uint32_t connectionsLost;  /* ended other than by VCI_ResetCAN or VCI_CloseDevice */
    uint32_t framesLost;       /* reported sent, then lost with a connection given up */
    uint32_t devicesConnected; /* server mode: devices connected now; client: 0 or 1 */
    uint32_t lastError;        /* CANWIRE_LINK_OK ... CANWIRE_LINK_OTHER */
    uint64_t lastChangeUs;     /* host time of the last change of state, us since 1970 */
    char reason[64];           /* NUL-terminated text of lastError, "" when none */
} LinkStatus;

/* How device time stamps map to host time (reference type 15), 24 bytes. A frame
 * stamped s (100 us units, wrapping at 2^32) of the connection `serial` arrived at
 * host time  hostTimeUs + (int32_t)(s - deviceStamp) * 100 * (1 - driftPpb / 1e9)  us.
 * Set serial before the call: 0 asks for the newest connection, another value for
 * that connection (the call gives 0 when the library keeps no mapping for it). */
typedef struct ClockSync {
    uint32_t deviceStamp;      /* a recent device time stamp */
    uint32_t serial;           /* in: 0 or a serial; out: the connection, counted from 1
                                * since the start; 0 while no stamped frame came */
    uint64_t hostTimeUs;       /* host time of deviceStamp, us since 1970 */
    int32_t driftPpb;          /* device clock rate minus host clock rate, parts per 10^9 */
    uint32_t reserved;
} ClockSync;

#pragma pack(pop)

/* Compile-time checks of the layouts, for C99 and C++ alike. */
#define CANWIRE_CHECK(name, cond) typedef char canwire_check_##name[(cond) ? 1 : -1]
CANWIRE_CHECK(CanFrame, sizeof(CanFrame) == 24 && offsetof(CanFrame, data) == 13 && offsetof(CanFrame, reserved) == 21);
CANWIRE_CHECK(ErrInfo, sizeof(ErrInfo) == 8 && offsetof(ErrInfo, errorData) == 4);
CANWIRE_CHECK(BoardInfo, sizeof(BoardInfo) == 80 && offsetof(BoardInfo, channelCount) == 10 &&
              offsetof(BoardInfo, serial) == 11 && offsetof(BoardInfo, peerText) == 31 &&
              offsetof(BoardInfo, workMode) == 72 && offsetof(BoardInfo, hasPeer) == 74 &&
              offsetof(BoardInfo, reserved) == 76);
CANWIRE_CHECK(DeviceReport, sizeof(DeviceReport) == 24 && offsetof(DeviceReport, word0) == 12);
CANWIRE_CHECK(ClientInfo, sizeof(ClientInfo) == 32 && offsetof(ClientInfo, handle) == 8 &&
              offsetof(ClientInfo, ip) == 16);
CANWIRE_CHECK(LinkStatus, sizeof(LinkStatus) == 96 && offsetof(LinkStatus, lastChangeUs) == 24 &&
              offsetof(LinkStatus, reason) == 32);
CANWIRE_CHECK(ClockSync, sizeof(ClockSync) == 24 && offsetof(ClockSync, hostTimeUs) == 8 &&
              offsetof(ClockSync, driftPpb) == 16);
CANWIRE_CHECK(ReportBuffer, sizeof(void*) != 8 || (sizeof(ReportBuffer) == 16 && offsetof(ReportBuffer, count) == 8));
#undef CANWIRE_CHECK

/* The exports, numbered 1 to 14 in this alphabetical order in the DLL's table. All
 * return 1 for success and 0 for failure, or a count. A device that is not open
 * gives 0 everywhere but VCI_OpenDevice. VCI_ReadCANStatus reports nothing: it
 * gives 0 for an open device too. */
CANWIRE_API uint32_t VCI_ClearBuffer(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel);
CANWIRE_API uint32_t VCI_CloseDevice(uint32_t deviceType, uint32_t deviceIndex);
CANWIRE_API uint32_t VCI_GetReceiveNum(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel);
CANWIRE_API uint32_t VCI_GetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                      uint32_t referenceType, void* data);
CANWIRE_API uint32_t VCI_InitCAN(uint32_t deviceType, uint32_t deviceIndex);
CANWIRE_API uint32_t VCI_OpenDevice(uint32_t deviceType, uint32_t deviceIndex);
CANWIRE_API uint32_t VCI_ReadBoardInfo(uint32_t deviceType, uint32_t deviceIndex, BoardInfo* info);
CANWIRE_API uint32_t VCI_ReadCANStatus(uint32_t deviceType, uint32_t deviceIndex);
CANWIRE_API uint32_t VCI_ReadErrInfo(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, ErrInfo* info);
CANWIRE_API uint32_t VCI_Receive(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, CanFrame* frames,
                                 uint32_t count, int32_t waitMs);
CANWIRE_API uint32_t VCI_ResetCAN(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel);
CANWIRE_API uint32_t VCI_SetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                      uint32_t referenceType, void* data);
CANWIRE_API uint32_t VCI_StartCAN(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel);
CANWIRE_API uint32_t VCI_Transmit(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                  const CanFrame* frames, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* CANWIRE_H */
