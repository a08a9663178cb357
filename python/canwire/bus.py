"""canwire.bus: CanwireBus, the python-can interface "canwire", one channel of a
device reached through the canwire library.
Threading: recv from one thread at a time (python-can's own rule); send, shutdown
and other buses, of the same channel or device too, from any thread. The shared
device's gate orders the library calls (see canwire.device), the channel's reader
hands out what is received (see canwire.channel); `_tx_lock` lets one transmit of
this bus run at a time; `_count_lock` guards the periodic counters.

Any number of buses may be open on one channel, with SocketCAN's semantics: each
receives every frame of the channel through its own filters, into its own bounded
queue (rx_queue_size; a bus read too slowly loses its own oldest frames, counted
in rx_dropped, and never delays another); a frame one bus sends is received by
the channel's other buses (is_rx True) and, with receive_own_messages=True, by
the sender itself (is_rx False).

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

`state` follows the messages as recv hands them out: bus off makes it ERROR, an
error warning PASSIVE; the first frame received after a bus off, or the first
frame of a new connection to the device, makes it ACTIVE again. Setting it raises
NotImplementedError.
"""

from __future__ import annotations

import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import can

from . import options, vci
from .channel import BATCH, SLICE_MS, ChannelReader, Inbox, socketcan_error
from .device import ClientSettings, DeviceError, LinkInfo, ServerSettings, SharedDevice, log
from .sending import PeriodicTask, TimedSender

__all__ = ["CanwireBus", "LinkInfo", "socketcan_error", "BATCH", "SLICE_MS", "RX_QUEUE_SIZE"]

RX_QUEUE_SIZE = 100_000  # default of rx_queue_size: messages a bus keeps unread (12 s of a busy 1 Mbit/s bus)

_Message = can.Message

_bitrate_warned = False
_bitrate_lock = threading.Lock()


def _warn_bitrate(bitrate: Any) -> None:
    global _bitrate_warned
    with _bitrate_lock:
        if _bitrate_warned:
            return
        _bitrate_warned = True
    log.warning("canwire: the library cannot set the bit rate; bitrate=%s is ignored and the device keeps its own",
                bitrate)


class _NoConnection(can.CanOperationError):
    """The library did not take the frame: there is no connection to the device now."""


def _shut_down() -> can.CanOperationError:
    return can.CanOperationError("canwire: the bus has been shut down")


def _encode(msg: can.Message) -> bytes:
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
    return vci.pack_frame(arbitration_id, bool(msg.is_remote_frame), bool(msg.is_extended_id), dlc, data)


class _DataCall:
    """`with bus._data_call:` one data call of an open bus: the device's gate is
    held shared for the block, and a bus shut down raises CanOperationError
    instead (so no call of a closed bus reaches a device closed meanwhile)."""

    __slots__ = ("_gate", "_inbox")

    def __init__(self, gate: Any, inbox: Inbox) -> None:
        self._gate, self._inbox = gate, inbox

    def __enter__(self) -> None:
        self._gate.acquire_shared()
        if self._inbox.closed:
            self._gate.release_shared()
            raise _shut_down()

    def __exit__(self, *_exc: Any) -> None:
        self._gate.release_shared()


class CanwireBus(can.BusABC):
    """One channel of a canwire device, as a python-can bus.

    Client mode (the library connects to the device):
        can.Bus(interface="canwire", channel=0, host="192.168.1.10", port=4001)
    Server mode (devices connect to the library):
        can.Bus(interface="canwire", channel=0, listen_port=4001)
    Without either, CANWIRE_DEVICE ("HOST:PORT") gives the device (client mode).

    channel: 0..3 (0..1 on a 2-channel device) or "can0".."can3"; device_type: 36
    (2 channels) or 47 (4 channels, the default); device_index: default 0;
    library: path of libcanwire.so / canwire.dll (else CANWIRE_LIBRARY, a copy
    beside the package, the system loader). receive_own_messages: the bus also
    receives the frames it sends (is_rx False); rx_queue_size: messages the bus
    keeps unread at most (default RX_QUEUE_SIZE), the oldest dropped beyond.
    Buses on one device share one open device and one connection; buses on one
    channel share its frames (see the module's notes). The library has no bit
    rate setting: a bitrate is logged once and ignored. Other keywords that
    python-can passes (fd, single_handle, ...) are accepted and ignored.
    A lost connection is not an error: the library reconnects by itself and recv
    goes on returning frames; send raises can.CanOperationError meanwhile, and a
    send_periodic task skips (and counts, in periodic_skipped) its frames until
    the connection is back, with one warning per outage.
    """

    def __init__(self, channel: Any = 0, can_filters: Optional[Sequence[Dict[str, Any]]] = None,
                 host: Optional[str] = None, port: Optional[Union[int, str]] = None,
                 listen_port: Optional[Union[int, str]] = None, device_type: Union[int, str] = vci.DEVICE_TYPE_4CH,
                 device_index: Union[int, str] = 0, library: Optional[str] = None, bitrate: Optional[int] = None,
                 receive_own_messages: bool = False, rx_queue_size: Union[int, str] = RX_QUEUE_SIZE,
                 **kwargs: Any) -> None:
        device_type = options.whole("device_type", device_type, 0, 0xFFFF)
        device_index = options.whole("device_index", device_index, 0, 0xFFFF)
        channel_count = 2 if device_type == vci.DEVICE_TYPE_2CH else 4
        self.channel: int = options.channel_number(channel, channel_count)
        options.check_filters(can_filters)
        if isinstance(receive_own_messages, bool) or receive_own_messages in (0, 1):
            own = bool(receive_own_messages)
        else:
            raise ValueError(f"canwire: receive_own_messages must be True or False, not {receive_own_messages!r}")
        queue_size = options.whole("rx_queue_size", rx_queue_size, 1, 100_000_000)
        if host is None and listen_port is None:
            device = options.device_from_environment()
            if device is None:
                raise ValueError("canwire: give host= and port= (client mode) or listen_port= (server mode), "
                                 f"or set {options.DEVICE_VARIABLE}=HOST:PORT")
            host, port = device
        elif host is not None and listen_port is not None:
            raise ValueError("canwire: give host= and port= (client mode) or listen_port= (server mode), not both")
        settings: Union[ClientSettings, ServerSettings]
        if host is not None:
            host = options.host_text(host)
            if port is None:
                raise ValueError("canwire: host= needs port=")
            port = options.whole("port", port, 1, 65535)
            try:
                address = socket.gethostbyname(host)
            except OSError as error:
                raise can.CanInitializationError(f"canwire: cannot resolve host {host!r}: {error}") from None
            settings = ClientSettings(address, port)
        else:
            settings = ServerSettings(options.whole("listen_port", listen_port, 1, 65535))
        if bitrate is not None:
            _warn_bitrate(bitrate)
        if kwargs:
            log.debug("canwire: ignoring %s", ", ".join(sorted(kwargs)))

        try:
            self._lib = vci.load_library(library)
        except vci.LibraryNotFoundError as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from None
        self.channel_info = f"canwire {settings.describe()}, device {device_type}/{device_index}, channel {self.channel}"
        try:
            self._device, self._reader = SharedDevice.acquire(self._lib, device_type, device_index, settings,
                                                              self.channel, ChannelReader)
        except DeviceError as error:
            raise can.CanInitializationError(f"canwire: {error}") from None

        self._type, self._index = device_type, device_index
        self._inbox = Inbox(queue_size, own, self.channel_info)
        self._queue = self._inbox.queue
        self._data_call = _DataCall(self._device.gate, self._inbox)
        self._checked_filters: Optional[List[Dict[str, Any]]] = None
        self._tx_lock = threading.Lock()
        self._count_lock = threading.Lock()
        self._sender: Optional[TimedSender] = None  # the transmit worker of timed sends, made on the first
        self.periodic_skipped = 0      # periodic frames skipped while the connection was down
        self._periodic_outage = False
        try:
            super().__init__(channel=self.channel, can_filters=can_filters)
        except BaseException:
            self._inbox.closed = True
            self._device.release(self.channel)
            raise
        self._reader.attach(self._inbox)

    # --- receiving -------------------------------------------------------------

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        try:
            item = self._queue.popleft()
        except IndexError:
            pass
        else:
            if item.__class__ is _Message:
                return item, True
            self._inbox.apply(item)  # a state change; the message it goes with follows
        return self._recv_waiting(timeout)

    def _recv_waiting(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        """The inbox is empty: reads for the channel (or waits while another bus
        of it reads) until a message comes or the timeout has passed; raises
        can.CanOperationError once the bus is shut down."""
        inbox = self._inbox
        queue = inbox.queue
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        looked = False
        while True:
            while queue:
                try:
                    item = queue.popleft()
                except IndexError:
                    break
                if item.__class__ is _Message:
                    return item, True
                inbox.apply(item)
            if inbox.closed:
                raise _shut_down()
            if looked and deadline is not None and time.monotonic() >= deadline:
                return None, True
            self._reader.wait(inbox, deadline)
            looked = True

    def _apply_filters(self, filters: Optional[Sequence[Dict[str, Any]]]) -> None:
        """Checks and compiles the filters; the channel's reader applies them to
        what it puts into this bus's queue (messages queued before stay)."""
        try:
            checked = options.check_filters(filters)
        except ValueError:
            self._filters = self._checked_filters  # the filters in force stay
            raise
        self._checked_filters = checked or None
        self._inbox.passes = options.filter_test(checked)

    @property
    def state(self) -> can.BusState:
        """ERROR after a bus off, PASSIVE after an error warning, else ACTIVE, as
        of the last message recv handed out (see the module's notes)."""
        return self._inbox.state

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        raise NotImplementedError("canwire: the library cannot set the bus state")

    @property
    def rx_dropped(self) -> int:
        """Messages this bus's full queue dropped (oldest first) because it was read
        more slowly than another bus of its channel."""
        return self._inbox.dropped

    # --- sending ---------------------------------------------------------------

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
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
        lost with the connection, which the library then gives up).

        A frame sent is received by the channel's other buses of this process, and
        by this one with receive_own_messages."""
        frame = vci.CanFrame.from_buffer_copy(_encode(msg))
        sent_at = time.time()  # what the channel's other buses see as its time
        self._device.watch_link()
        if timeout is None:
            with self._tx_lock:
                self._transmit(frame)
        else:
            self._timed_sender().send(frame, max(0.0, float(timeout)))
        reader, inbox = self._reader, self._inbox
        if inbox.own or reader.shared():
            remote = bool(msg.is_remote_frame)
            reader.loop_back(inbox, _Message(sent_at, msg.arbitration_id, bool(msg.is_extended_id), remote, False,
                                             self.channel, msg.dlc if remote else len(msg.data),
                                             None if remote else bytearray(msg.data)))

    def _transmit(self, frame: vci.CanFrame) -> None:
        """One VCI_Transmit of `frame`, under _tx_lock; raises on refusal."""
        with self._data_call:
            sent = self._lib.VCI_Transmit(self._type, self._index, self.channel, frame, 1)
        if sent != 1:
            raise _NoConnection(f"canwire: the frame was not sent: no connection ({self.channel_info})")

    def _timed_sender(self) -> TimedSender:
        with self._count_lock:
            if self._inbox.closed:
                raise _shut_down()
            if self._sender is None:
                self._sender = TimedSender(self._tx_lock, self._transmit, self.channel_info)
            return self._sender

    def flush_tx_buffer(self) -> None:
        """Discards the frames of sends with a timeout that are still waiting for
        their turn (each such send raises can.CanOperationError); the library
        keeps no transmit queue of its own."""
        with self._count_lock:
            sender = self._sender
        if sender is not None:
            sender.flush()

    def _send_periodic_internal(self, msgs: Union[Sequence[can.Message], can.Message], period: float,
                                duration: Optional[float] = None, autostart: bool = True,
                                modifier_callback: Optional[Callable[[can.Message], None]] = None) -> PeriodicTask:
        return PeriodicTask(self._send_periodic_frame, msgs, period, duration, autostart, modifier_callback)

    def _send_periodic_frame(self, msg: can.Message) -> None:
        """A periodic task's send: a frame the library refuses for want of a
        connection is skipped and counted; other errors end the task."""
        try:
            self.send(msg)
        except _NoConnection:
            with self._count_lock:
                self.periodic_skipped += 1
                first = not self._periodic_outage
                self._periodic_outage = True
            if first:
                log.warning("canwire: no connection to the device; periodic frames are skipped until it is back "
                            "(%s)", self.channel_info)
            return
        with self._count_lock:
            resumed = self._periodic_outage
            self._periodic_outage = False
            skipped = self.periodic_skipped
        if resumed:
            log.info("canwire: connection back; periodic frames go on (%d skipped so far)", skipped)

    # --- the link ---------------------------------------------------------------

    @property
    def link_status(self) -> LinkInfo:
        """The link as the library sees it, a LinkInfo (read-only)."""
        if self._inbox.closed:
            raise _shut_down()
        try:
            return self._device.link_status()
        except DeviceError as error:
            raise can.CanOperationError(f"canwire: {error}") from None

    @staticmethod
    def _detect_available_configs() -> List[Dict[str, Any]]:
        """What can be known without touching the network: the channels of the
        device CANWIRE_DEVICE names (4, the default device type's), or nothing."""
        try:
            device = options.device_from_environment()
        except ValueError:
            return []
        if device is None:
            return []
        host, port = device
        return [{"interface": "canwire", "channel": channel, "host": host, "port": port} for channel in range(4)]

    # --- life cycle ------------------------------------------------------------

    def shutdown(self) -> None:
        """Stops periodic tasks and the timed-send worker (both joined), leaves the
        channel (its last bus resets it, the device's last bus closes it). The
        channel's other buses go on. Safe to call more than once."""
        super().shutdown()
        with self._count_lock:
            if self._inbox.closed:
                return
            self._reader.detach(self._inbox)
            sender = self._sender
        if sender is not None:
            sender.stop()
        self._device.release(self.channel)
