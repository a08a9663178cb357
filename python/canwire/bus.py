"""canwire.bus: CanwireBus, the python-can interface "canwire", one channel of a
device reached through the canwire library.
Threading: recv from one thread at a time (python-can's own rule); send, shutdown
and other buses of the same device from any thread. The shared device's gate
orders the library calls (see canwire.device); `_state_lock` guards `_closed`,
`_bus_state` and the periodic counters; `_tx_lock` lets one transmit run at a time.

Received messages carry arbitration_id, is_extended_id, is_remote_frame, dlc,
data, channel (the channel number), is_rx=True and a timestamp in epoch seconds:
the moment the frame arrived at the library, by the library's mapping of its
connection's device clock (see canwire.device.ClockMapping), however late it is
read. DLC codes 9..15 of a classical frame mean 8 bytes and come out as dlc 8.
Marker frames (device-internal) are skipped.

Bus error events (VCI_ReadErrInfo) come out of recv as messages with
is_error_frame=True, channel, the host time they were read at (the library keeps no
arrival time for them; same time base as the frames), dlc 8 and SocketCAN's
encoding (linux/can/error.h), the one dump -L and the dissector use as well:
    arbitration_id  the error class: 0x004 controller (errorCode 0x01 overflow:
                    data[1] 0x01 RX overflow; 0x02 error warning: data[1] 0x0C RX
                    and TX warning), 0x088 protocol violation and bus error
                    (errorCode 0x04: type and location unspecified, data[2] and
                    data[3] zero), 0x040 bus off (errorCode 0x20)
    data[5..7]      the record's errorData 0..2, the device's own bytes, in
                    SocketCAN's controller-specific place; the other bytes zero
Example: a bus error with errorData C8 7F 80 is arbitration_id 0x088,
data 00 00 00 00 00 C8 7F 80 (docs/api.md has the table).
The library keeps frames and events in separate queues: each fetch hands out
what it found in the order of the times, an event after the frames that had
arrived when it was read; so their order is kept to within one fetch (one batch,
or one receive wait of at most SLICE_MS), and the times of a bus's messages never
go back.

`state` follows the error events: bus off makes it ERROR, an error warning
PASSIVE; the first frame received after a bus off, or the first frame of a new
connection to the device, makes it ACTIVE again. Setting it raises
NotImplementedError.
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

__all__ = ["CanwireBus", "LinkInfo", "socketcan_error", "BATCH", "SLICE_MS"]

log = logging.getLogger("can.canwire")

BATCH = 256      # frames fetched by one VCI_Receive at most
SLICE_MS = 20    # longest single receive wait: bounds shutdown and error-event latency
ERROR_BATCH = 64  # events read in one fetch at most

# CanFrame as it crosses the boundary: id, timestamp, hasTimestamp, sendMode,
# isRemote, isExtended, length, data, reserved[0] (1 in a marker), reserved[1..2]
# (the connection's serial minus 1).
_FRAME = struct.Struct("<IIBBBBB8sBBB")

# errorCode of ErrInfo -> SocketCAN error class and data[1] (linux/can/error.h).
_CAN_ERR_CRTL, _CAN_ERR_PROT, _CAN_ERR_BUSOFF, _CAN_ERR_BUSERROR = 0x004, 0x008, 0x040, 0x080
_ERROR_CLASSES = {
    0x01: (_CAN_ERR_CRTL, 0x01),                       # CAN_ERR_CRTL_RX_OVERFLOW
    0x02: (_CAN_ERR_CRTL, 0x0C),                       # CAN_ERR_CRTL_RX_WARNING | TX_WARNING
    0x04: (_CAN_ERR_PROT | _CAN_ERR_BUSERROR, 0x00),
    0x20: (_CAN_ERR_BUSOFF, 0x00),
}
_ERROR_STATES = {0x20: can.BusState.ERROR, 0x02: can.BusState.PASSIVE}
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


def socketcan_error(record):
    """(arbitration_id, 8 data bytes) of the SocketCAN error frame for the 8 bytes
    of an ErrInfo record. Example: 04 00 00 00 C8 7F 80 00 gives
    (0x088, 00 00 00 00 00 C8 7F 80)."""
    code = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24
    error_class, controller = _ERROR_CLASSES.get(code, (0, 0))
    return error_class, bytearray((0, controller, 0, 0, 0, record[4], record[5], record[6]))


_wide_id_logged = False
_wide_id_lock = threading.Lock()


def _cut_wide_id(arbitration_id, extended, channel):
    """A received id wider than its frame's format (above 0x7FF on a standard
    frame, above 0x1FFFFFFF on an extended one: the library passes ids on as the
    device sent them) cut to its width, as dump -L writes it, since a python-can
    Message has no mark for it; the first one is logged, once per process.
    Example: a standard frame with id 0x1FFFFFFF gives 0x7FF."""
    global _wide_id_logged
    cut = arbitration_id & (0x1FFFFFFF if extended else 0x7FF)
    with _wide_id_lock:
        first, _wide_id_logged = not _wide_id_logged, True
    if first:
        log.warning("canwire: channel %d received %s frame with id 0x%08X, wider than %d bits: messages carry "
                    "such ids cut to their width (this one as 0x%X)", channel,
                    "an extended" if extended else "a standard", arbitration_id, 29 if extended else 11, cut)
    return cut


class _NoConnection(can.CanOperationError):
    """The library did not take the frame: there is no connection to the device now."""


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
                       1 if msg.is_extended_id else 0, dlc, data, 0, 0, 0)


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
    goes on returning frames; send raises can.CanOperationError meanwhile, and a
    send_periodic task skips (and counts, in periodic_skipped) its frames until
    the connection is back, with one warning per outage.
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
        self._bus_state = can.BusState.ACTIVE
        self._last_serial = None       # connection of the last frame received
        self._last_time = 0.0          # the latest time given to a stamped frame or an event
        self._tx_lock = threading.Lock()
        self._sender = None            # the transmit worker of timed sends, made on the first
        self.periodic_skipped = 0      # periodic frames skipped while the connection was down
        self._periodic_outage = False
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
            # The events read next had arrived by now: their time (they carry none).
            events_at = time.time()
            while len(errors) < ERROR_BATCH and lib.VCI_ReadErrInfo(t, i, ch, err) == 1 and err.errorCode:
                errors.append(ctypes.string_at(ctypes.addressof(err), _ERRINFO_SIZE))
            if wait_ms > 0 and not errors:
                n = lib.VCI_Receive(t, i, ch, self._buffer, 1, wait_ms)
                if n:
                    n += lib.VCI_Receive(t, i, ch, self._rest, BATCH - 1, 0)
            else:
                n = lib.VCI_Receive(t, i, ch, self._buffer, BATCH, 0)
            rows = list(_FRAME.iter_unpack(ctypes.string_at(self._buffer, n * _FRAME.size))) if n else []
            # The mapping is read in the same data call, right after the frames.
            times = device.clock.times([(row[1], vci.frame_connection(row[9], row[10])) for row in rows],
                                       time.time()) if n else []
        finally:
            device.leave()
        # Messages come out in the order of their times, which never go back: between
        # reads the library may refine a mapping by a few µs, so a stamped frame
        # never gets a time before the last one this bus gave; error events take
        # the time they were read at (or that floor) and go after the frames of
        # this read that arrived before it, before those that arrived after. (A
        # log writer such as python-can's ASC takes its first message as the
        # start and writes anything earlier as an absolute time.) Unstamped frames
        # and markers (the fetch time) neither take nor set the floor.
        last = self._last_time
        for k, row in enumerate(rows):
            if row[1]:
                if times[k] < last:
                    times[k] = last
                last = times[k]
        if not errors:
            self._last_time = last
            if n:
                self._decode(rows, times, self._pending.append)
            return
        events_at = max(events_at, self._last_time)
        self._last_time = max(last, events_at)
        events = [self._error_message(record, events_at) for record in errors]
        if not n:
            self._pending.extend(events)
            return
        decoded = []
        self._decode(rows, times, decoded.append)
        # Stable: an event goes before frames of its very time.
        self._pending.extend(sorted(events + decoded, key=lambda m: m.timestamp))

    def _error_message(self, record, read_at):
        code = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24
        new_state = _ERROR_STATES.get(code)
        if new_state is not None:
            with self._state_lock:
                if new_state == can.BusState.ERROR or self._bus_state != can.BusState.ERROR:
                    self._bus_state = new_state
        arbitration_id, data = socketcan_error(record)
        return can.Message(timestamp=read_at, arbitration_id=arbitration_id, is_extended_id=False,
                           is_error_frame=True, channel=self.channel, dlc=8, data=data, is_rx=True)

    def _decode(self, rows, times, append):
        channel = self.channel
        message = can.Message
        serial = None
        for (arbitration_id, _stamp, _has, _mode, remote, extended, length, data, marker, tag1, tag2), stamp in zip(
                rows, times):
            if marker:
                continue
            serial = (tag1, tag2)
            dlc = length if length < 8 else 8
            if arbitration_id > 0x7FF and (not extended or arbitration_id > 0x1FFFFFFF):
                arbitration_id = _cut_wide_id(arbitration_id, extended, channel)
            # Positional: timestamp, arbitration_id, is_extended_id, is_remote_frame,
            # is_error_frame, channel, dlc, data (is_rx defaults to True).
            if remote:
                append(message(stamp, arbitration_id, extended != 0, True, False, channel, dlc, None))
            else:
                append(message(stamp, arbitration_id, extended != 0, False, False, channel, dlc,
                               bytearray(data[:dlc])))
        if serial is not None:
            with self._state_lock:
                # A frame after a bus off: the controller is on the bus again. A new
                # connection starts from a clean state.
                if self._bus_state == can.BusState.ERROR or (
                        self._last_serial is not None and serial != self._last_serial):
                    self._bus_state = can.BusState.ACTIVE
                self._last_serial = serial

    @property
    def state(self):
        """ERROR after a bus off, PASSIVE after an error warning, else ACTIVE (see
        the module's notes)."""
        with self._state_lock:
            return self._bus_state

    @state.setter
    def state(self, new_state):
        raise NotImplementedError("canwire: the library cannot set the bus state")

    # --- sending ---------------------------------------------------------------

    def send(self, msg, timeout=None):
        """Sends one classical frame; raises ValueError for a message the device
        cannot carry (nothing is sent) and can.CanOperationError when the library
        does not take the frame (no connection to the device).

        timeout None waits until the library has taken the frame or refused it;
        the library bounds a write to a device that stopped reading by 5 s. With a
        timeout (seconds), CanOperationError is raised when the frame could not be
        handed over in that time: a frame still waiting behind another transmit is
        then not sent at all. The one case the library cannot call back is a frame
        whose write has begun: when a device that stopped reading holds that write
        beyond the timeout, send raises and says so, and the frame still reaches
        the device if it reads again within the library's write bound (else it is
        lost with the connection, which the library then gives up)."""
        frame = vci.CanFrame.from_buffer_copy(_encode(msg))
        self._watch_link()
        if timeout is None:
            with self._tx_lock:
                self._transmit(frame)
            return
        self._timed_sender().send(frame, max(0.0, float(timeout)))

    def _transmit(self, frame):
        """One VCI_Transmit of `frame`, under _tx_lock; raises on refusal."""
        device = self._device
        device.enter()
        try:
            if self._closed:
                raise can.CanOperationError("canwire: the bus has been shut down")
            sent = self._lib.VCI_Transmit(self._type, self._index, self.channel, frame, 1)
        finally:
            device.leave()
        if sent != 1:
            raise _NoConnection(f"canwire: the frame was not sent: no connection ({self.channel_info})")

    def _timed_sender(self):
        with self._state_lock:
            if self._closed:
                raise can.CanOperationError("canwire: the bus has been shut down")
            if self._sender is None:
                self._sender = _TimedSender(self)
            return self._sender

    def _send_periodic_internal(self, msgs, period, duration=None):
        if not hasattr(self, "_lock_send_periodic"):
            self._lock_send_periodic = threading.Lock()
        return can.broadcastmanager.ThreadBasedCyclicSendTask(
            _PeriodicSender(self), self._lock_send_periodic, msgs, period, duration)

    def _send_periodic_frame(self, msg):
        """A periodic task's send: a frame the library refuses for want of a
        connection is skipped and counted; other errors end the task."""
        try:
            self.send(msg)
        except _NoConnection:
            with self._state_lock:
                self.periodic_skipped += 1
                first = not self._periodic_outage
                self._periodic_outage = True
            if first:
                log.warning("canwire: no connection to the device; periodic frames are skipped until it is back "
                            "(%s)", self.channel_info)
            return
        with self._state_lock:
            resumed = self._periodic_outage
            self._periodic_outage = False
            skipped = self.periodic_skipped
        if resumed:
            log.info("canwire: connection back; periodic frames go on (%d skipped so far)", skipped)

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
            sender = self._sender
        if sender is not None:
            sender.stop()
        self._device.release(self.channel)
        self._pending.clear()


class _PeriodicSender:
    """What a python-can periodic task sends through: the bus's send that skips
    and counts a frame while the connection is down instead of raising, so that
    the task keeps its schedule across reconnections."""

    def __init__(self, bus):
        self._bus = bus

    def send(self, msg, timeout=None):
        self._bus._send_periodic_frame(msg)


class _TimedSender:
    """The transmit worker of sends with a timeout: the caller hands its frame over
    and waits at most the timeout; a frame whose transmit has not begun by then is
    called back, so it is never sent after send raised. The worker takes the bus's
    _tx_lock before it starts a frame, so frames go out one at a time."""

    PENDING, STARTED, CANCELLED = 0, 1, 2

    def __init__(self, bus):
        self._bus = bus
        self._cond = threading.Condition(threading.Lock())
        self._jobs = collections.deque()
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name=f"canwire send {bus.channel_info}", daemon=True)
        self._thread.start()

    def send(self, frame, timeout):
        job = {"frame": frame, "state": self.PENDING, "done": threading.Event(), "error": None}
        with self._cond:
            if self._stopped:
                raise can.CanOperationError("canwire: the bus has been shut down")
            self._jobs.append(job)
            self._cond.notify()
        if not job["done"].wait(timeout):
            with self._cond:
                if job["state"] == self.PENDING:
                    job["state"] = self.CANCELLED
                    raise can.CanOperationError(
                        f"canwire: the frame could not be handed over within {timeout} s and was not sent")
            if not job["done"].is_set():
                raise can.CanOperationError(
                    f"canwire: the frame was not taken within {timeout} s: the device does not read; it is sent "
                    "if the device reads again within the library's write bound, else lost with the connection")
        if job["error"] is not None:
            raise job["error"]

    def _run(self):
        bus = self._bus
        while True:
            with self._cond:
                while not self._jobs and not self._stopped:
                    self._cond.wait()
                if not self._jobs:
                    return
                job = self._jobs.popleft()
            with bus._tx_lock:
                with self._cond:
                    if job["state"] == self.CANCELLED:
                        continue
                    job["state"] = self.STARTED
                try:
                    bus._transmit(job["frame"])
                except Exception as error:  # handed to the caller
                    job["error"] = error
            job["done"].set()

    def stop(self):
        """Ends the worker once its frames are done or refused (a closed bus refuses them)."""
        with self._cond:
            self._stopped = True
            self._cond.notify()
