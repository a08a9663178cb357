"""canwire.bus: CanwireBus, the python-can interface "canwire", one channel of a
device reached through the canwire library.
Threading: recv from one thread at a time (python-can's own rule); send, shutdown
and other buses of the same device from any thread. The shared device's gates
order the library calls (see canwire.device); `_state_lock` guards `_closed`.

Received messages carry arbitration_id, is_extended_id, is_remote_frame, dlc,
data, channel (the channel number), is_rx=True and a timestamp in epoch seconds:
the device's time stamps anchored to time.time() at the first frame of a
connection (see canwire.device.DeviceClock). DLC codes 9..15 of a classical frame
mean 8 bytes and come out as dlc 8. Marker frames (device-internal) are skipped.

Bus error events (VCI_ReadErrInfo) come out of recv as messages with
is_error_frame=True, channel and the host time of their fetch, and:
    arbitration_id  the SocketCAN error class (linux/can/error.h) of the event:
                    0x004 controller (codes 0x01, 0x02), 0x088 protocol and bus
                    error (code 0x04), 0x040 bus off (code 0x20)
    dlc, data       8, the 8 bytes of the ErrInfo record: bytes 0..3 errorCode,
                    little-endian (0x01 overrun, 0x02 error warning, 0x04 bus
                    error, 0x20 bus off), bytes 4..6 errorData, byte 7 zero.
Example: a bus error with errorData C8 7F 80 is arbitration_id 0x088,
data 04 00 00 00 C8 7F 80 00.
The library keeps frames and events in separate queues, so each fetch hands out
the events it found before the frames it found: their order is kept to within
one fetch (one batch, or one receive wait of at most SLICE_MS).
"""

import collections
import ctypes
import logging
import math
import socket
import struct
import threading
import time

import can

from . import vci
from .device import ClientSettings, DeviceError, ServerSettings, SharedDevice

__all__ = ["CanwireBus", "LinkInfo", "ERROR_CLASSES", "BATCH", "SLICE_MS"]

log = logging.getLogger("can.canwire")

BATCH = 256      # frames fetched by one VCI_Receive at most
SLICE_MS = 20    # longest single receive wait: bounds shutdown and error-event latency
ERROR_BATCH = 64  # events read in one fetch at most

# errorCode of ErrInfo -> SocketCAN error class put in arbitration_id.
ERROR_CLASSES = {0x01: 0x004, 0x02: 0x004, 0x04: 0x088, 0x20: 0x040}

# CanFrame as it crosses the boundary: id, timestamp, hasTimestamp, sendMode,
# isRemote, isExtended, length, data, reserved[0] (1 in a marker), 2 pad bytes.
_FRAME = struct.Struct("<IIBBBBB8sB2x")
_ERRINFO_SIZE = ctypes.sizeof(vci.ErrInfo)

LINK_LOOK_S = 0.2  # how often recv and send look at the link status for the drop/return warnings

_STATE_NAMES = {vci.LINK_STOPPED: "stopped", vci.LINK_CONNECTING: "connecting",
                vci.LINK_CONNECTED: "connected", vci.LINK_WAITING: "waiting"}

LinkInfo = collections.namedtuple("LinkInfo", [
    "state",              # "stopped", "connecting", "connected" (server: listening), "waiting"
    "connections_made", "connections_lost",
    "frames_lost",        # reported sent, then lost with a connection the library gave up
    "devices_connected",  # server mode: devices connected now; client: 0 or 1
    "last_error",         # 0 while nothing has failed
    "reason",             # short text of last_error, e.g. "connection refused by 127.0.0.1:4001"
    "last_change",        # host time of the last change, epoch seconds
])

_bitrate_warned = False
_bitrate_lock = threading.Lock()


def _whole(name, value, low, high):
    """`value` as an int in [low, high]: an int or a string of digits (the CLI
    tools pass "-c 0" as "0"); anything else raises ValueError."""
    if isinstance(value, str) and value.strip().isdigit():
        value = int(value.strip())
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"canwire: {name} must be a whole number from {low} to {high}, not {value!r}")
    return value


def _warn_bitrate(bitrate):
    global _bitrate_warned
    with _bitrate_lock:
        if _bitrate_warned:
            return
        _bitrate_warned = True
    log.warning("canwire: the library cannot set the bit rate; bitrate=%s is ignored and the device keeps its own",
                bitrate)


def _encode(msg):
    """The 24 CanFrame bytes for `msg`; raises ValueError for what the device
    cannot carry: CAN FD, error frames, more than 8 bytes, an id out of range."""
    if msg.is_fd:
        raise ValueError("canwire: CAN FD frames cannot be sent (classical CAN only)")
    if msg.is_error_frame:
        raise ValueError("canwire: error frames cannot be sent")
    arbitration_id = msg.arbitration_id
    limit = 0x1FFFFFFF if msg.is_extended_id else 0x7FF
    if isinstance(arbitration_id, bool) or not isinstance(arbitration_id, int) or not 0 <= arbitration_id <= limit:
        kind = "an extended" if msg.is_extended_id else "a standard"
        raise ValueError(f"canwire: {arbitration_id!r} is out of range for {kind} id (0 to 0x{limit:X})")
    if msg.is_remote_frame:
        data = b""
        dlc = msg.dlc
        if not isinstance(dlc, int) or not 0 <= dlc <= 8:
            raise ValueError(f"canwire: a remote frame's dlc must be 0 to 8, not {dlc!r}")
    else:
        data = bytes(msg.data) if msg.data is not None else b""
        dlc = len(data)
        if dlc > 8:
            raise ValueError(f"canwire: {dlc} data bytes do not fit a classical CAN frame (8 at most)")
        if msg.dlc != dlc:
            raise ValueError(f"canwire: dlc {msg.dlc!r} does not match the {dlc} data bytes")
    return _FRAME.pack(arbitration_id, 0, 0, 0, 1 if msg.is_remote_frame else 0,
                       1 if msg.is_extended_id else 0, dlc, data, 0)


class CanwireBus(can.BusABC):
    """One channel of a canwire device, as a python-can bus.

    Client mode (the library connects to the device):
        can.Bus(interface="canwire", channel=0, host="192.168.1.10", port=4001)
    Server mode (devices connect to the library):
        can.Bus(interface="canwire", channel=0, listen_port=4001)

    device_type: 36 (2 channels) or 47 (4 channels, the default); device_index:
    default 0; library: path of libcanwire.so / canwire.dll (else CANWIRE_LIBRARY,
    a copy beside the package, the system loader). Buses on several channels of
    one device share one open device and one connection. The library has no bit
    rate setting: a bitrate is logged once and ignored. Other keywords that
    python-can passes (fd, single_handle, ...) are accepted and ignored.
    A lost connection is not an error: the library reconnects by itself and recv
    goes on returning frames; send raises can.CanOperationError meanwhile.
    """

    def __init__(self, channel=0, can_filters=None, host=None, port=None, listen_port=None,
                 device_type=vci.DEVICE_TYPE_4CH, device_index=0, library=None, bitrate=None, **kwargs):
        device_type = _whole("device_type", device_type, 0, 0xFFFF)
        device_index = _whole("device_index", device_index, 0, 0xFFFF)
        channel_count = 2 if device_type == vci.DEVICE_TYPE_2CH else 4
        self.channel = _whole("channel", 0 if channel is None else channel, 0, channel_count - 1)
        if (host is None) == (listen_port is None):
            raise ValueError("canwire: give host= and port= (client mode) or listen_port= (server mode)")
        if host is not None:
            if port is None:
                raise ValueError("canwire: host= needs port=")
            try:
                address = socket.gethostbyname(str(host))
            except OSError as error:
                raise can.CanInitializationError(f"canwire: cannot resolve host {host!r}: {error}") from None
            settings = ClientSettings(address, _whole("port", port, 1, 65535))
        else:
            settings = ServerSettings(_whole("listen_port", listen_port, 1, 65535))
        if bitrate is not None:
            _warn_bitrate(bitrate)
        if kwargs:
            log.debug("canwire: ignoring %s", ", ".join(sorted(kwargs)))

        try:
            self._lib = vci.load_library(library)
        except vci.LibraryNotFoundError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from None
        try:
            self._device = SharedDevice.acquire(self._lib, device_type, device_index, settings, self.channel)
        except DeviceError as error:
            raise can.CanInitializationError(f"canwire: {error}") from None

        self._type, self._index = device_type, device_index
        self._state_lock = threading.Lock()
        self._closed = False
        self._pending = collections.deque()
        self._buffer = (vci.CanFrame * BATCH)()
        self._rest = (vci.CanFrame * (BATCH - 1)).from_buffer(self._buffer, ctypes.sizeof(vci.CanFrame))
        self._err = vci.ErrInfo()
        self._link_raw = vci.LinkStatus()
        self._link_seen = None     # the last LinkInfo the warnings compared against
        self._link_next = 0.0      # monotonic time of the next look
        self.channel_info = f"canwire {settings.describe()}, device {device_type}/{device_index}, channel {self.channel}"
        super().__init__(channel=self.channel, can_filters=can_filters)

    # --- receiving -------------------------------------------------------------

    def _recv_internal(self, timeout):
        self._watch_link()
        pending = self._pending
        if pending:
            return pending.popleft(), False
        self._fetch(0)
        if pending:
            return pending.popleft(), False
        if timeout is not None and timeout <= 0:
            return None, False
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if deadline is None:
                wait_ms = SLICE_MS
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                wait_ms = min(SLICE_MS, max(1, math.ceil(left * 1000)))
            self._fetch(wait_ms)
            if pending:
                return pending.popleft(), False

    def _fetch(self, wait_ms):
        """Moves what the library holds for this channel into `_pending`: first the
        error events, then a batch of frames. With wait_ms > 0 and nothing there, it
        blocks in VCI_Receive for one frame, at most wait_ms. Raises
        can.CanOperationError once the bus is shut down."""
        lib, t, i, ch = self._lib, self._type, self._index, self.channel
        device = self._device
        errors = []
        n = 0
        device.enter()
        try:
            if self._closed:
                raise can.CanOperationError("canwire: the bus has been shut down")
            err = self._err
            while len(errors) < ERROR_BATCH and lib.VCI_ReadErrInfo(t, i, ch, err) == 1 and err.errorCode:
                errors.append(ctypes.string_at(ctypes.addressof(err), _ERRINFO_SIZE))
            if wait_ms > 0 and not errors:
                n = lib.VCI_Receive(t, i, ch, self._buffer, 1, wait_ms)
                if n:
                    n += lib.VCI_Receive(t, i, ch, self._rest, BATCH - 1, 0)
            else:
                n = lib.VCI_Receive(t, i, ch, self._buffer, BATCH, 0)
            raw = ctypes.string_at(self._buffer, n * _FRAME.size) if n else b""
        finally:
            device.leave()
        now = time.time()
        if errors:
            self._pending.extend(self._error_message(record, now) for record in errors)
        if n:
            self._decode(raw, now)

    def _error_message(self, record, now):
        code = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24
        return can.Message(timestamp=now, arbitration_id=ERROR_CLASSES.get(code, 0), is_extended_id=False,
                           is_error_frame=True, channel=self.channel, dlc=8, data=bytearray(record), is_rx=True)

    def _decode(self, raw, now):
        rows = list(_FRAME.iter_unpack(raw))
        stamps = self._device.clock.convert([row[1] for row in rows], now)
        channel = self.channel
        message = can.Message
        append = self._pending.append
        for (arbitration_id, _stamp, _has, _mode, remote, extended, length, data, marker), stamp in zip(rows, stamps):
            if marker:
                continue
            dlc = length if length < 8 else 8
            # Positional: timestamp, arbitration_id, is_extended_id, is_remote_frame,
            # is_error_frame, channel, dlc, data (is_rx defaults to True).
            if remote:
                append(message(stamp, arbitration_id, extended != 0, True, False, channel, dlc, None))
            else:
                append(message(stamp, arbitration_id, extended != 0, False, False, channel, dlc,
                               bytearray(data[:dlc])))

    # --- sending ---------------------------------------------------------------

    def send(self, msg, timeout=None):
        """Sends one classical frame; raises ValueError for a message the device
        cannot carry (nothing is sent) and can.CanOperationError when the library
        does not accept the frame (no connection to the device)."""
        frame = vci.CanFrame.from_buffer_copy(_encode(msg))
        self._watch_link()
        device = self._device
        device.enter()
        try:
            if self._closed:
                raise can.CanOperationError("canwire: the bus has been shut down")
            sent = self._lib.VCI_Transmit(self._type, self._index, self.channel, frame, 1)
        finally:
            device.leave()
        if sent != 1:
            raise can.CanOperationError(f"canwire: the frame was not sent: no connection ({self.channel_info})")

    # --- the link ---------------------------------------------------------------

    @property
    def link_status(self):
        """The link as the library sees it, a LinkInfo (read-only)."""
        device = self._device
        device.enter()
        try:
            if self._closed:
                raise can.CanOperationError("canwire: the bus has been shut down")
            raw = self._link_raw
            if self._lib.VCI_GetReference(self._type, self._index, self.channel, vci.REF_LINK_STATUS,
                                          ctypes.byref(raw)) != 1:
                raise can.CanOperationError("canwire: the library gives no link status")
            return LinkInfo(_STATE_NAMES.get(raw.state, str(raw.state)), raw.connectionsMade, raw.connectionsLost,
                            raw.framesLost, raw.devicesConnected, raw.lastError,
                            raw.reason.decode("utf-8", "replace"), raw.lastChangeUs / 1e6)
        finally:
            device.leave()

    def _watch_link(self):
        """Logs a warning on "can.canwire" when the link dropped or came back since
        the last look (at most every LINK_LOOK_S)."""
        now = time.monotonic()
        if now < self._link_next:
            return
        self._link_next = now + LINK_LOOK_S
        try:
            info = self.link_status
        except can.CanOperationError:
            return
        seen, self._link_seen = self._link_seen, info
        if seen is None:
            return
        if info.connections_lost > seen.connections_lost:
            log.warning("canwire: link lost (%s): %s, %d frames lost", self.channel_info, info.reason,
                        info.frames_lost - seen.frames_lost)
        if info.connections_made > seen.connections_made and info.state == "connected":
            log.warning("canwire: link back (%s): %d connection(s) made, %d device(s) connected",
                        self.channel_info, info.connections_made, info.devices_connected)

    # --- life cycle ------------------------------------------------------------

    def shutdown(self):
        """Stops periodic tasks and resets this channel; the last channel of the
        device also closes it. Safe to call more than once."""
        super().shutdown()
        with self._state_lock:
            if self._closed:
                return
            self._closed = True
        self._device.release(self.channel)
        self._pending.clear()
