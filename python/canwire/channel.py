"""canwire.channel: the reader of one device channel, which hands every frame and
error event of the channel to each bus open on it, and each bus's bounded inbox.
Threading: any thread. A ChannelReader's `_cond` guards its inboxes, its time
floor and state, and who reads; it is never held across a library call. An
Inbox's queue is filled under the reader's `_cond` and emptied by its bus's recv
without a lock (deque appends and pops are atomic); `_state_lock` orders the
state changes the two sides apply.

Design notes. The library hands each frame to exactly one receiver, so one
reader per channel takes them and gives every bus of the channel its own copy, as
SocketCAN gives every socket on an interface its own (python-can programs open a
logger or a viewer beside their application on one channel). No thread of its
own runs it: a bus whose inbox is empty when recv is called becomes the reader
for one fetch (a batch, or one receive wait of at most SLICE_MS), fills every
inbox and wakes the buses waiting meanwhile, and the next bus that finds its
inbox empty reads next. So a lone bus reads straight from the library (whose
queue of 1,000,000 frames holds a backlog, nothing is dropped in Python), while
among several, a bus that is read slowly never holds up another: the others go
on reading and its inbox keeps its newest `limit` items, its oldest dropped and
counted (`dropped`), as a SocketCAN socket's receive buffer does. A frame sent
by one bus goes into the inboxes of the channel's other buses as received
(is_rx True), and into the sender's own only when it asked for its own messages
(is_rx False).

Times never go back on a channel: a frame stamped by the device keeps the time
it arrived at the library (by the library's clock mapping of its connection),
raised to the latest time this channel gave when the library refined a mapping
meanwhile; error events take the time they were read at, a sent frame the time it
was sent, each raised to that floor likewise. Events go after the frames of their
read that arrived before them, before those that arrived after. (A log writer
such as python-can's ASC takes its first message as the start and writes
anything earlier as an absolute time.)

The bus state follows the messages: a bus off makes it ERROR, an error warning
PASSIVE (unless it is off); the first frame after a bus off, or the first frame
of a new connection, ACTIVE. The reader works the changes out in the order of
the messages and puts each into the inboxes as a _StateChange before the
message that causes it, so that a bus's `state` changes only when its recv hands
out (or its inbox drops) the messages before it.
"""

from __future__ import annotations

import collections
import ctypes
import logging
import threading
import time
from typing import Any, Callable, Deque, List, Optional, Sequence, Tuple, Union

import can

from . import vci

__all__ = ["ChannelReader", "Inbox", "StateChange", "socketcan_error", "BATCH", "SLICE_MS", "ERROR_BATCH"]

log = logging.getLogger("can.canwire")

BATCH = 1024      # frames fetched by one VCI_Receive at most
SLICE_MS = 20     # longest single receive wait: bounds shutdown, event latency and a reader's hand-over
ERROR_BATCH = 64  # events read in one fetch at most

_FRAME = vci.FRAME
_SERIAL_LOW, _SERIAL_HIGH = 22, 23   # offsets of reserved[1..2] in a record

# errorCode of ErrInfo -> SocketCAN error class and data[1] (linux/can/error.h).
_CAN_ERR_CRTL, _CAN_ERR_PROT, _CAN_ERR_BUSOFF, _CAN_ERR_BUSERROR = 0x004, 0x008, 0x040, 0x080
_ERROR_CLASSES = {
    0x01: (_CAN_ERR_CRTL, 0x01),                       # CAN_ERR_CRTL_RX_OVERFLOW
    0x02: (_CAN_ERR_CRTL, 0x0C),                       # CAN_ERR_CRTL_RX_WARNING | TX_WARNING
    0x04: (_CAN_ERR_PROT | _CAN_ERR_BUSERROR, 0x00),
    0x20: (_CAN_ERR_BUSOFF, 0x00),
}
_BUS_OFF, _WARNING = 0x20, 0x02
_ERRINFO_SIZE = ctypes.sizeof(vci.ErrInfo)
_WRAP_MASK, _INT32, _WRAP = 0xFFFFFFFF, 1 << 31, 1 << 32

_Message = can.Message
_ACTIVE, _PASSIVE, _ERROR = can.BusState.ACTIVE, can.BusState.PASSIVE, can.BusState.ERROR


def socketcan_error(record: bytes) -> Tuple[int, bytearray]:
    """(arbitration_id, 8 data bytes) of the SocketCAN error frame for the 8 bytes
    of an ErrInfo record. Example: 04 00 00 00 C8 7F 80 00 gives
    (0x088, 00 00 00 00 00 C8 7F 80)."""
    code = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24
    error_class, controller = _ERROR_CLASSES.get(code, (0, 0))
    return error_class, bytearray((0, controller, 0, 0, 0, record[4], record[5], record[6]))


_wide_id_logged = False
_wide_id_lock = threading.Lock()


def _cut_wide_id(arbitration_id: int, extended: bool, channel: int) -> int:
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


class StateChange:
    """In an inbox, before the message that causes it: the bus state from here on.
    `number` orders the changes of one channel."""

    __slots__ = ("state", "number")

    def __init__(self, state: can.BusState, number: int) -> None:
        self.state, self.number = state, number


Item = Union[can.Message, StateChange]


def copy_message(msg: can.Message, is_rx: bool = True) -> can.Message:
    """A message of its own with the fields of `msg` (its data copied)."""
    return _Message(msg.timestamp, msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.is_error_frame,
                    msg.channel, msg.dlc, None if msg.is_remote_frame else bytearray(msg.data), False, is_rx)


class Inbox:
    """One bus's queue of received messages: it keeps the newest `limit` items,
    the oldest dropped first and counted in `dropped` (one warning at the first).
    `passes` is the bus's compiled filter (None: everything passes); `own` asks
    for the bus's own frames. Filled by the reader under its lock; emptied by the
    bus's recv."""

    def __init__(self, limit: int, own: bool, description: str) -> None:
        self.queue: Deque[Item] = collections.deque()
        self.limit = limit
        self.own = own
        self.passes: Optional[Callable[[can.Message], bool]] = None
        self.dropped = 0
        self.closed = False
        self.description = description
        self.state = _ACTIVE
        self._state_number = 0
        self._state_lock = threading.Lock()

    def apply(self, change: StateChange) -> None:
        """Takes the state of `change` unless a later one was taken already (the
        reader's drop and the bus's recv may apply two changes at once)."""
        with self._state_lock:
            if change.number > self._state_number:
                self._state_number = change.number
                self.state = change.state

    def put(self, items: Sequence[Item]) -> None:
        """Appends `items`; drops the oldest beyond `limit`. Under the reader's lock."""
        queue = self.queue
        queue.extend(items)
        excess = len(queue) - self.limit
        if excess <= 0:
            return
        dropped = 0
        for _ in range(excess):
            try:
                item = queue.popleft()
            except IndexError:  # the bus read them meanwhile
                break
            if item.__class__ is StateChange:
                self.apply(item)
            else:
                dropped += 1
        if dropped and not self.dropped:
            log.warning("canwire: %s is read too slowly: its oldest frames are dropped (%d queued at most; "
                        "bus.rx_dropped counts them)", self.description, self.limit)
        self.dropped += dropped


class ChannelReader:
    """The reader of one started channel of a SharedDevice, shared by the
    channel's buses (see the module's notes). `users` is the device's count of
    buses on the channel (under the device's `life` lock)."""

    def __init__(self, device: Any, channel: int) -> None:
        self.device = device
        self.channel = channel
        self.users = 0
        self._cond = threading.Condition(threading.Lock())
        self._inboxes: Tuple[Inbox, ...] = ()
        self._reading = False         # a bus is fetching for the channel now
        self._retired = False         # the channel was reset: no more library calls
        self._floor = 0.0             # the latest time given to a message of the channel
        self._state = _ACTIVE         # the state after the last message put
        self._state_number = 0
        self._serial: Optional[Tuple[int, int]] = None  # connection of the last frame
        self._buffer = (vci.CanFrame * BATCH)()
        self._rest = (vci.CanFrame * (BATCH - 1)).from_buffer(self._buffer, ctypes.sizeof(vci.CanFrame))
        self._err = vci.ErrInfo()

    # --- buses ---------------------------------------------------------------------

    def attach(self, inbox: Inbox) -> None:
        with self._cond:
            inbox.state = self._state
            inbox._state_number = self._state_number
            self._inboxes = self._inboxes + (inbox,)

    def detach(self, inbox: Inbox) -> None:
        """Takes `inbox` out; its bus's waiting recv wakes and sees it closed."""
        with self._cond:
            inbox.closed = True
            self._inboxes = tuple(other for other in self._inboxes if other is not inbox)
            inbox.queue.clear()
            self._cond.notify_all()

    def shared(self) -> bool:
        """More than one bus is open on the channel (a hint: it may change at once)."""
        return len(self._inboxes) > 1

    def retire(self) -> None:
        """The channel is about to be reset: no fetch calls the library after this."""
        with self._cond:
            self._retired = True
            self._cond.notify_all()

    # --- receiving -------------------------------------------------------------------

    def wait(self, inbox: Inbox, deadline: Optional[float]) -> None:
        """Returns once `inbox` holds an item, is closed, or the monotonic
        `deadline` (None: no limit) has passed, reading for the channel whenever
        no other bus does. The first look at the library does not wait, so
        deadline=now takes what is queued there."""
        cond = self._cond
        queue = inbox.queue
        first = True
        while True:
            with cond:
                while self._reading:
                    if queue or inbox.closed:
                        return
                    left = SLICE_MS / 1000 if deadline is None else deadline - time.monotonic()
                    if left <= 0:
                        return
                    cond.wait(left)
                if queue or inbox.closed or self._retired:
                    return
                self._reading = True
            if first:
                wait_ms = 0
            elif deadline is None:
                wait_ms = SLICE_MS
            else:
                left = deadline - time.monotonic()
                wait_ms = min(SLICE_MS, max(1, int(left * 1000 + 0.999))) if left > 0 else 0
            fetched = None
            try:
                if first or wait_ms:
                    fetched = self._fetch(wait_ms)
            finally:
                with cond:
                    self._reading = False
                    if fetched is not None:
                        self._deliver(*fetched)
                    cond.notify_all()
            if queue or inbox.closed:
                return
            if deadline is not None and time.monotonic() >= deadline:
                return
            first = False

    def _fetch(self, wait_ms: int) -> Optional[Tuple[List[bytes], float, bytes, int, Any, float]]:
        """One read of the library for the channel: the error events, then a batch of
        frames (with wait_ms > 0 and no event there, VCI_Receive waits for one
        frame at most wait_ms), then the clock mappings of their connections, all
        in one data call. None once the channel is retired."""
        device = self.device
        device.watch_link()
        lib, t, i, ch = device.lib, device.device_type, device.device_index, self.channel
        errors: List[bytes] = []
        with device.gate.shared:
            if self._retired:
                return None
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
            if not n:
                return (errors, events_at, b"", 0, None, 0.0) if errors else None
            raw = ctypes.string_at(self._buffer, n * _FRAME.size)
            low, high = raw[_SERIAL_LOW::_FRAME.size], raw[_SERIAL_HIGH::_FRAME.size]
            if low.count(low[0]) == n and high.count(high[0]) == n:
                serials: Any = ((low[0], high[0]),)
            else:  # a new connection's frames (or markers) among them
                serials = sorted(set(zip(low, high)))
            # The mapping is read in the same data call, right after the frames.
            scales = device.clock.scales(vci.frame_connection(a, b) for a, b in serials)
            now = time.time()
        return errors, events_at, raw, n, (serials, scales), now

    def _deliver(self, errors: List[bytes], events_at: float, raw: bytes, n: int, connections: Any,
                 now: float) -> None:
        """Decodes a fetch and puts it into every inbox. Under `_cond`."""
        if not self._inboxes:
            return
        items: List[Item] = []
        floor = self._floor
        if n:
            serials, scales = connections
            # Frames of the last frame's connection with no event and no bus off
            # change no state: the common case.
            if len(serials) == 1 and not errors and self._state is not _ERROR and self._serial == serials[0]:
                floor = self._decode_run(raw, scales[vci.frame_connection(*serials[0])], now, floor, items)
                self._floor = floor
                self._put(items, None)
                return
        tagged: List[Tuple[can.Message, Any]] = []
        if n:
            floor = self._decode_tagged(raw, scales, now, floor, tagged)
        if errors:
            events_at = max(events_at, self._floor)
            floor = max(floor, events_at)
            tagged = self._merge_events(tagged, events_at, errors)
        self._floor = floor
        for msg, tag in tagged:
            self._track_state(msg, tag, items)
            items.append(msg)
        if items:
            self._put(items, None)

    def _decode_run(self, raw: bytes, scale: Optional[Tuple[int, float, float]], now: float, floor: float,
                    out: List[Item]) -> float:
        """Frames of one connection, whose mapping is `scale`, appended to `out`
        as messages (markers skipped): the loop every frame passes, kept tight.
        Returns the new floor."""
        append = out.append
        channel = self.channel
        message = _Message
        if scale is None:
            device_stamp, base, per_tick = 0, now, 0.0
        else:
            device_stamp, base, per_tick = scale
        for (arbitration_id, stamp, _has, _mode, remote, extended, length, data, marker, _s1,
             _s2) in _FRAME.iter_unpack(raw):
            if marker:
                continue
            if stamp and scale is not None:
                ticks = (stamp - device_stamp) & _WRAP_MASK
                if ticks >= _INT32:
                    ticks -= _WRAP
                stamp_at = base + ticks * per_tick
                if stamp_at < floor:
                    stamp_at = floor
                floor = stamp_at
            else:
                stamp_at = now
            dlc = length if length < 8 else 8
            if arbitration_id > 0x7FF and (not extended or arbitration_id > 0x1FFFFFFF):
                arbitration_id = _cut_wide_id(arbitration_id, extended != 0, channel)
            # Positional: timestamp, arbitration_id, is_extended_id, is_remote_frame,
            # is_error_frame, channel, dlc, data (is_rx defaults to True).
            if remote:
                append(message(stamp_at, arbitration_id, extended != 0, True, False, channel, dlc, None))
            else:
                append(message(stamp_at, arbitration_id, extended != 0, False, False, channel, dlc,
                               bytearray(data if dlc == 8 else data[:dlc])))
        return floor

    def _decode_tagged(self, raw: bytes, scales: Any, now: float, floor: float,
                       out: List[Tuple[can.Message, Any]]) -> float:
        """Every other fetch's frames, each with its connection (the state may
        change among them), decoded run by run of one connection. Returns the new floor."""
        size = _FRAME.size
        low, high = raw[_SERIAL_LOW::size], raw[_SERIAL_HIGH::size]
        count = len(low)
        start = 0
        while start < count:
            serial = (low[start], high[start])
            end = start + 1
            while end < count and low[end] == serial[0] and high[end] == serial[1]:
                end += 1
            run: List[Item] = []
            floor = self._decode_run(raw[start * size:end * size], scales.get(vci.frame_connection(*serial)), now,
                                     floor, run)
            out.extend((msg, serial) for msg in run)
            start = end
        return floor

    def _merge_events(self, frames: List[Tuple[can.Message, Any]], events_at: float,
                      records: List[bytes]) -> List[Tuple[can.Message, Any]]:
        """Frames and the events read before them in the order of their times: the
        frames that arrived before the events were read, the events, the rest (an
        event goes before frames of its very time). An event's tag is its error code."""
        events = []
        for record in records:
            arbitration_id, data = socketcan_error(record)
            code = record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24
            events.append((_Message(events_at, arbitration_id, False, False, True, self.channel, 8, data), code))
        split = 0
        while split < len(frames) and frames[split][0].timestamp < events_at:
            split += 1
        return frames[:split] + events + frames[split:]

    def _track_state(self, msg: can.Message, tag: Any, out: List[Item]) -> None:
        """Appends the state change `msg` causes, if any (tag: its error code, or
        the connection of a frame)."""
        if msg.is_error_frame:
            if tag == _BUS_OFF:
                self._change(_ERROR, out)
            elif tag == _WARNING and self._state is not _ERROR:
                self._change(_PASSIVE, out)
            return
        # A frame after a bus off: the controller is on the bus again. A new
        # connection starts from a clean state.
        if self._state is _ERROR or (self._serial is not None and tag != self._serial):
            self._change(_ACTIVE, out)
        self._serial = tag

    def _change(self, state: can.BusState, out: List[Item]) -> None:
        if state is not self._state:
            self._state = state
            self._state_number += 1
            out.append(StateChange(state, self._state_number))

    def _put(self, items: List[Item], sender: Optional[Inbox]) -> None:
        """Gives each inbox its own copy of `items`, through its filter; state
        changes pass every filter. `sender`: the inbox of the bus that sent these
        (it gets them, as not received, only when it asked for its own). Every
        copy is made before any inbox gets its share, so that a bus changing a
        message it was handed changes no other's. Under `_cond`."""
        targets = [inbox for inbox in self._inboxes if inbox is not sender or inbox.own]
        shares = []
        for number, inbox in enumerate(targets):
            is_rx = inbox is not sender
            if number == len(targets) - 1 and is_rx:
                mine = items  # the last takes the originals
            else:
                mine = [copy_message(item, is_rx) if item.__class__ is _Message else item for item in items]
            passes = inbox.passes
            if passes is not None:
                mine = [item for item in mine if item.__class__ is not _Message or passes(item)]
            shares.append((inbox, mine))
        for inbox, mine in shares:
            if mine:
                inbox.put(mine)
        self._cond.notify_all()

    # --- sending ---------------------------------------------------------------------

    def loop_back(self, sender: Inbox, msg: can.Message) -> None:
        """A frame `sender`'s bus has just sent: the channel's other buses receive
        it, the sender only when it asked for its own messages. `msg` is taken as
        it is (a message of its own, the channel set, its timestamp the moment the
        send began, raised to the channel's floor here)."""
        with self._cond:
            if len(self._inboxes) < 2 and not sender.own:
                return
            if msg.timestamp < self._floor:
                msg.timestamp = self._floor
            self._floor = msg.timestamp
            self._put([msg], sender)
