"""canwire.vci: the fourteen VCI_ exports of libcanwire.so / canwire.dll and the
packed records they exchange, as ctypes declarations, plus finding the library.
Threading: loading is guarded by a module lock; calling the exports follows the
library's own rules (see canwire.device, which keeps them for the Bus class).

The records match the public C header byte for byte (packed, little-endian);
their field names are the header's, so that a C probe can check every offset:

    CanFrame      24 bytes  id 0, timestamp 4, hasTimestamp 8, sendMode 9,
                            isRemote 10, isExtended 11, length 12, data 13..20,
                            reserved 21..23
    ErrInfo        8 bytes  errorCode 0 (u32), errorData 4..6, spare 7
    BoardInfo     80 bytes  channelCount 10, serial 11..30, peerText 31..70,
                            workMode 72, hasPeer 74
    DeviceReport  24 bytes  three u32 words, then six u16 words
    ClientInfo    32 bytes  index 0, port 4, handle 8, ip 16..31 (the peer record)
    ReportBuffer  16 bytes  pointer to DeviceReport[count], count 8 (64-bit hosts)
    LinkStatus    96 bytes  six u32 counts and codes, lastChangeUs 24, reason 32..95
    ClockSync     24 bytes  deviceStamp 0, serial 4, hostTimeUs 8, driftPpb 16

Example: the frame id 0x123, data 11 22 is, as it crosses the boundary,
23 01 00 00 | 00 00 00 00 | 00 00 00 00 02 | 11 22 00 00 00 00 00 00 | 00 00 00.
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import threading

from . import __version__

__all__ = [
    "CanFrame", "ErrInfo", "BoardInfo", "DeviceReport", "ClientInfo", "ReportBuffer", "LinkStatus",
    "ClockSync", "DEVICE_TYPE_2CH", "DEVICE_TYPE_4CH", "REF_REMOTE_IP", "REF_REMOTE_PORT", "REF_LOCAL_PORT",
    "REF_WORK_MODE", "REF_PEER_COUNT", "REF_PEER_INFO", "REF_DROP_PEER", "REF_REPORTS",
    "REF_REPORT_COUNT", "REF_RX_DROPPED", "REF_LINK_STATUS", "REF_LINK_TIMEOUT", "REF_CONNECT_TIMEOUT",
    "REF_CLOCK", "LINK_STOPPED", "LINK_CONNECTING", "LINK_CONNECTED", "LINK_WAITING", "LINK_OK",
    "LINK_REFUSED", "LINK_TIMED_OUT", "LINK_RESET", "LINK_UNREACHABLE", "LINK_CLOSED", "LINK_DEAD",
    "LINK_STALLED", "LINK_BAD_ADDRESS", "LINK_LISTEN_FAILED", "LINK_OTHER", "FRAME", "pack_frame", "frame_connection",
    "EXPORTS", "Library", "LibraryNotFoundError", "load_library",
    "library_file_name", "VERSION_MAJOR", "VERSION_MINOR", "VERSION_PATCH", "VERSION_STRING",
]

# The version of the header this binding follows: the package's own, "0.1.0".
VERSION_STRING = __version__
VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH = (int(part) for part in VERSION_STRING.split("."))

# Device types of the two models; any other type is served as a 4-channel device.
DEVICE_TYPE_2CH = 36
DEVICE_TYPE_4CH = 47

# Reference types of VCI_GetReference / VCI_SetReference.
REF_REMOTE_IP = 0      # get/set: NUL-terminated address text (client mode)
REF_REMOTE_PORT = 1    # get: 4 bytes; set: reads 2 bytes
REF_LOCAL_PORT = 2     # get: 4 bytes; set: reads 2 bytes (server mode)
REF_WORK_MODE = 4      # get/set: 4 bytes; 1 = server, any other value = client
REF_PEER_COUNT = 5     # get: 4 bytes, devices connected in server mode
REF_PEER_INFO = 6      # get: ClientInfo, index in, port/handle/ip out
REF_DROP_PEER = 7      # set: ClientInfo, handle in
REF_REPORTS = 9        # get: ReportBuffer, moves queued DeviceReports
REF_REPORT_COUNT = 10  # get: 4 bytes, queued DeviceReports
REF_RX_DROPPED = 11    # get: 16 bytes, four u32, one per channel: frames a full receive queue dropped
REF_LINK_STATUS = 12   # get: LinkStatus, the connection as the library sees it
REF_LINK_TIMEOUT = 13  # get/set: 4 bytes, ms a link may leave data unacknowledged; from the next connection
REF_CONNECT_TIMEOUT = 14  # get/set: 4 bytes, ms one connect attempt may take; from the next attempt
REF_CLOCK = 15         # get: ClockSync (serial in: 0 = newest connection), device stamps to host time

# LinkStatus.state
LINK_STOPPED = 0       # no channel started
LINK_CONNECTING = 1    # client: a connect attempt is under way
LINK_CONNECTED = 2     # client: connected; server: listening
LINK_WAITING = 3       # client: waiting to reconnect

# LinkStatus.lastError: why the link last failed (0 while nothing has failed).
LINK_OK = 0
LINK_REFUSED = 1
LINK_TIMED_OUT = 2
LINK_RESET = 3
LINK_UNREACHABLE = 4
LINK_CLOSED = 5
LINK_DEAD = 6
LINK_STALLED = 7
LINK_BAD_ADDRESS = 8
LINK_LISTEN_FAILED = 9
LINK_OTHER = 255

_u8, _u16, _u32, _i32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64


class CanFrame(ctypes.Structure):
    """One CAN frame. Received frames carry sendMode 255 and, in reserved[1..2]
    (little-endian), their connection's serial minus 1 (see frame_connection); a
    marker frame is all zero but reserved[0] = 1."""
    _pack_ = 1
    _fields_ = [
        ("id", _u32),            # 11 or 29 bits, not masked
        ("timestamp", _u32),     # received: device time stamp, 100 us units
        ("hasTimestamp", _u8),   # received: 1 when timestamp != 0
        ("sendMode", _u8),       # transmit: low 4 bits travel; received: 255
        ("isRemote", _u8),
        ("isExtended", _u8),
        ("length", _u8),         # data length code, passed through unchecked
        ("data", _u8 * 8),       # all 8 bytes travel whatever length says
        ("reserved", _u8 * 3),
    ]


class ErrInfo(ctypes.Structure):
    """One bus error event; errorCode 0 means no event."""
    _pack_ = 1
    _fields_ = [
        ("errorCode", _u32),     # 0x01, 0x02, 0x04 or 0x20
        ("errorData", _u8 * 3),
        ("spare", _u8),
    ]


class BoardInfo(ctypes.Structure):
    """Board information; serial and peerText are fixed-width, not terminated when full."""
    _pack_ = 1
    _fields_ = [
        ("fixedWord0", _u16),
        ("fixedWord1", _u16),
        ("fixedWord2", _u16),
        ("fixedWord3", _u16),
        ("zeroWord", _u16),
        ("channelCount", _u8),
        ("serial", ctypes.c_char * 20),
        ("peerText", ctypes.c_char * 40),
        ("pad71", _u8),
        ("workMode", _u16),
        ("hasPeer", _u16),
        ("reserved", _u8 * 4),
    ]


class DeviceReport(ctypes.Structure):
    """One device report, fields as the device sent them (in host order)."""
    _pack_ = 1
    _fields_ = [
        ("dword0", _u32),
        ("dword1", _u32),
        ("dword2", _u32),
        ("word0", _u16),
        ("word1", _u16),
        ("word2", _u16),
        ("word3", _u16),
        ("word4", _u16),
        ("word5", _u16),
    ]


class ClientInfo(ctypes.Structure):
    """A connected device in server mode (reference types 6 and 7)."""
    _pack_ = 1
    _fields_ = [
        ("index", _i32),         # type 6 input: position in the peer list
        ("port", _u32),          # type 6 output
        ("handle", _u64),        # type 6 output / type 7 input: low 32 bits
        ("ip", ctypes.c_char * 16),
    ]


class ReportBuffer(ctypes.Structure):
    """Where reference type 9 moves queued reports."""
    _pack_ = 1
    _fields_ = [
        ("reports", ctypes.POINTER(DeviceReport)),
        ("count", _u32),         # records the array can take
        ("unused", _u32),
    ]


# name: (result type, argument types). Every export returns a 32-bit unsigned value.
_T, _I = _u32, _u32  # device type, device index
EXPORTS = {
    "VCI_ClearBuffer": (_u32, [_T, _I, _u32]),
    "VCI_CloseDevice": (_u32, [_T, _I]),
    "VCI_GetReceiveNum": (_u32, [_T, _I, _u32]),
    "VCI_GetReference": (_u32, [_T, _I, _u32, _u32, ctypes.c_void_p]),
    "VCI_InitCAN": (_u32, [_T, _I]),
    "VCI_OpenDevice": (_u32, [_T, _I]),
    "VCI_ReadBoardInfo": (_u32, [_T, _I, ctypes.POINTER(BoardInfo)]),
    "VCI_ReadCANStatus": (_u32, [_T, _I]),
    "VCI_ReadErrInfo": (_u32, [_T, _I, _u32, ctypes.POINTER(ErrInfo)]),
    "VCI_Receive": (_u32, [_T, _I, _u32, ctypes.POINTER(CanFrame), _u32, _i32]),
    "VCI_ResetCAN": (_u32, [_T, _I, _u32]),
    "VCI_SetReference": (_u32, [_T, _I, _u32, _u32, ctypes.c_void_p]),
    "VCI_StartCAN": (_u32, [_T, _I, _u32]),
    "VCI_Transmit": (_u32, [_T, _I, _u32, ctypes.POINTER(CanFrame), _u32]),
}


class LinkStatus(ctypes.Structure):
    """The link as the library sees it (reference type 12)."""
    _pack_ = 1
    _fields_ = [
        ("state", _u32),             # LINK_STOPPED ... LINK_WAITING
        ("connectionsMade", _u32),   # since the device opened
        ("connectionsLost", _u32),   # ended other than by VCI_ResetCAN or VCI_CloseDevice
        ("framesLost", _u32),        # reported sent, then lost with a connection given up
        ("devicesConnected", _u32),  # server mode: devices connected now; client: 0 or 1
        ("lastError", _u32),         # LINK_OK ... LINK_OTHER
        ("lastChangeUs", _u64),      # host time of the last change of state, us since 1970
        ("reason", ctypes.c_char * 64),  # NUL-terminated text of lastError
    ]


class ClockSync(ctypes.Structure):
    """How device time stamps map to host time (reference type 15). A frame stamped
    s of connection `serial` arrived at host time
    hostTimeUs + (int32)(s - deviceStamp) * 100 * (1 - driftPpb / 1e9) us.
    Set serial before the call: 0 asks for the newest connection."""
    _pack_ = 1
    _fields_ = [
        ("deviceStamp", _u32),   # a recent device time stamp
        ("serial", _u32),        # the connection, from 1 since the start; 0: none yet
        ("hostTimeUs", _u64),    # host time of deviceStamp, us since 1970
        ("driftPpb", _i32),      # device clock rate minus host clock rate, parts per 10^9
        ("reserved", _u32),
    ]


# CanFrame as bytes: id, timestamp, hasTimestamp, sendMode, isRemote, isExtended,
# length, data, reserved[0] (1 in a marker), reserved[1..2] (the connection's
# serial minus 1). Unpacking whole batches this way is several times faster than
# reading the ctypes fields one by one.
FRAME = struct.Struct("<IIBBBBB8sBBB")


def pack_frame(arbitration_id: int, remote: bool, extended: bool, length: int, data: bytes) -> bytes:
    """The 24 bytes of a frame to transmit (sendMode 0, no time stamp)."""
    return FRAME.pack(arbitration_id, 0, 0, 0, 1 if remote else 0, 1 if extended else 0, length, data, 0, 0, 0)


def frame_connection(reserved1, reserved2):
    """The serial of the connection a received frame came from, from its reserved
    bytes 1 and 2."""
    return (reserved1 | reserved2 << 8) + 1


class LibraryNotFoundError(OSError):
    """The canwire library could not be found or loaded; the message says where it looked."""


class Library:
    """One loaded canwire library: each export is an attribute of the same name,
    with its argument and result types set. Obtain it with load_library()."""

    def __init__(self, path):
        self.path = path
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as error:
            raise LibraryNotFoundError(f"canwire: cannot load the library {path}: {error}") from None
        missing = [name for name in EXPORTS if not hasattr(self._dll, name)]
        if missing:
            raise LibraryNotFoundError(
                f"canwire: {path} is not the canwire library: it lacks {', '.join(missing)}")
        for name, (restype, argtypes) in EXPORTS.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self):
        return f"<canwire.vci.Library {self.path}>"


def library_file_name():
    """The file name of the library on this system."""
    return "canwire.dll" if sys.platform == "win32" else "libcanwire.so"


_loaded = {}
_load_lock = threading.Lock()


def _locate(library):
    """The path to load and how it was chosen; raises LibraryNotFoundError naming
    every place it looked. A path given by the argument or CANWIRE_LIBRARY is used
    as it is (never replaced by another copy), so a wrong setting is reported."""
    looked = []
    if library:
        if os.path.isfile(library):
            return os.path.abspath(library)
        raise LibraryNotFoundError(f"canwire: library={library!r}: no such file")
    looked.append("library= argument (not given)")
    from_env = os.environ.get("CANWIRE_LIBRARY")
    if from_env:
        if os.path.isfile(from_env):
            return os.path.abspath(from_env)
        raise LibraryNotFoundError(f"canwire: CANWIRE_LIBRARY={from_env!r}: no such file")
    looked.append("CANWIRE_LIBRARY (not set)")
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), library_file_name())
    if os.path.isfile(beside):
        return beside
    looked.append(f"{beside} (not there)")
    found = ctypes.util.find_library("canwire")
    if found:
        return found
    looked.append("the system loader, ctypes.util.find_library('canwire') (nothing found)")
    raise LibraryNotFoundError("canwire: the canwire library was not found; looked at: " + "; ".join(looked))


def load_library(library=None):
    """The canwire library, found in this order: the `library` argument, the
    CANWIRE_LIBRARY environment variable, a copy beside this module, the system
    loader. Loaded once per path; later calls return the same Library."""
    path = _locate(library)
    with _load_lock:
        loaded = _loaded.get(path)
        if loaded is None:
            loaded = _loaded[path] = Library(path)
        return loaded
