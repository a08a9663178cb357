"""canwire.device: one open device shared by the Bus objects of its channels, the
call discipline the library asks of its host, the readers of its channels and
the library's clock mapping.
Threading: any thread. The registry is guarded by `_registry_lock`, held only
while the registry changes, never across a library call; a device's `life` lock
orders its open, channel starts and resets, and close; calls into the library
pass the device's gate below; ClockMapping keeps no state.

Design notes. The library's header asks that VCI_OpenDevice, VCI_CloseDevice,
VCI_StartCAN, VCI_ResetCAN and VCI_SetReference of a device run beside no other
call on that device; calls on other devices may run meanwhile. python-can users
read one channel in a Notifier thread while they open another channel or send
from a third thread, so every call here passes the device's gate (a
shared/exclusive lock): exclusive for open, close, start, reset and settings,
shared for data calls, which so run side by side; a receive wait holds it for one
short slice at most, which bounds how long an exclusive call waits. One device's
connect (the OS connect time) or a transmit blocked by a device that stopped
reading (up to 5 s) holds up only that device's own opens and closes, never
another device's. The gate also orders the data calls after the close of a bus:
a bus checks that it is open inside the gate, so no call of a shut-down bus
reaches a device that was closed (or opened again with other settings) meanwhile.
Any number of buses may share a channel: the channel is started with the first
and reset with the last, and its ChannelReader (canwire.channel) hands every
frame to each of them.
Lock order: `_registry_lock` is taken alone; a device's `life` lock, then its
gate; a ChannelReader's lock is never held while the gate is waited for.
"""

from __future__ import annotations

import collections
import ctypes
import logging
import threading
import time
from typing import Any, Callable, Dict, Optional, Tuple

from . import vci

__all__ = ["Gate", "ClockMapping", "SharedDevice", "ClientSettings", "ServerSettings", "DeviceError", "LinkInfo",
           "LINK_LOOK_S"]

log = logging.getLogger("can.canwire")

LINK_LOOK_S = 0.2  # how often the readers and senders look at the link status for the drop/return warnings


class _Hold:
    """`with hold:` runs `enter` and, however the block ends, `leave`."""

    __slots__ = ("_enter", "_leave")

    def __init__(self, enter: Callable[[], None], leave: Callable[[], None]) -> None:
        self._enter, self._leave = enter, leave

    def __enter__(self) -> None:
        self._enter()

    def __exit__(self, *_exc: Any) -> None:
        self._leave()


class Gate:
    """A shared/exclusive lock that prefers waiting exclusive holders, so that a
    stream of data calls cannot starve a channel start or a close. Use it as
    `with gate.shared:` (data calls) or `with gate.exclusive:` (life-cycle calls)."""

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False
        self._waiting = 0
        self.shared = _Hold(self.acquire_shared, self.release_shared)
        self.exclusive = _Hold(self.acquire_exclusive, self.release_exclusive)

    def acquire_shared(self) -> None:
        with self._cond:
            while self._exclusive or self._waiting:
                self._cond.wait()
            self._shared += 1

    def release_shared(self) -> None:
        with self._cond:
            self._shared -= 1
            if self._shared == 0 and self._waiting:
                self._cond.notify_all()

    def acquire_exclusive(self) -> None:
        with self._cond:
            self._waiting += 1
            while self._exclusive or self._shared:
                self._cond.wait()
            self._waiting -= 1
            self._exclusive = True

    def release_exclusive(self) -> None:
        with self._cond:
            self._exclusive = False
            self._cond.notify_all()


_INT32 = 1 << 31
_WRAP = 1 << 32


class ClockMapping:
    """Host times (epoch seconds) of received frames, by the library's mapping of
    each connection's device time stamps (reference type 15): the library learns
    it on its receive thread from the moments the packets arrived, so a frame read
    late keeps the time it arrived, a drifting device clock is followed, and a
    reconnection or the 32-bit wrap changes nothing. A frame names its connection
    (vci.frame_connection); a frame without a stamp (0), or of a connection the
    library no longer keeps, takes the fetch time.
    Example: mapping (deviceStamp 1000, hostTimeUs 1700000000000000, drift 0): a
    frame stamped 1250 of that connection arrived at 1700000000.025 s.
    Call `times` inside the device's data gate (SharedDevice.enter)."""

    def __init__(self, lib, device_type, device_index):
        self._lib, self._type, self._index = lib, device_type, device_index

    def mapping(self, serial):
        """(deviceStamp, hostTimeUs, driftPpb) of connection `serial` (0: the
        newest), or None when the library has none."""
        record = vci.ClockSync()
        record.serial = serial
        if self._lib.VCI_GetReference(self._type, self._index, 0, vci.REF_CLOCK, ctypes.byref(record)) != 1:
            return None
        if record.serial == 0:
            return None
        return record.deviceStamp, record.hostTimeUs, record.driftPpb

    @staticmethod
    def convert(mapping, stamp):
        """Epoch seconds of `stamp` by `mapping` (deviceStamp, hostTimeUs, driftPpb)."""
        device_stamp, host_us, drift_ppb = mapping
        ticks = (stamp - device_stamp) % _WRAP
        if ticks >= _INT32:
            ticks -= _WRAP
        return (host_us + ticks * 100.0 * (1.0 - drift_ppb / 1e9)) / 1e6

    def scales(self, serials: Any) -> Dict[int, Optional[Tuple[int, float, float]]]:
        """For each serial, (deviceStamp, its host time in epoch seconds, seconds
        per tick), or None when the library has no mapping: a stamp s then
        arrived at base + wrapped(s - deviceStamp) * per_tick, what `convert`
        gives, with the division done once per read instead of per frame."""
        out: Dict[int, Optional[Tuple[int, float, float]]] = {}
        for serial in serials:
            mapping = self.mapping(serial)
            out[serial] = None if mapping is None else (
                mapping[0], mapping[1] / 1e6, 100.0 * (1.0 - mapping[2] / 1e9) / 1e6)
        return out

    def times(self, stamps_and_serials, now):
        """Epoch seconds for each (stamp, serial) in order; `now` is time.time()
        at the fetch."""
        mappings = {}
        out = []
        for stamp, serial in stamps_and_serials:
            if not stamp:
                out.append(now)
                continue
            if serial not in mappings:
                mappings[serial] = self.mapping(serial)
            mapping = mappings[serial]
            out.append(now if mapping is None else self.convert(mapping, stamp))
        return out


class ClientSettings:
    """Client mode: the library connects to the device at address:port."""

    def __init__(self, address: str, port: int) -> None:
        self.address, self.port = address, port

    def key(self) -> Tuple[Any, ...]:
        return ("client", self.address, self.port)

    def describe(self) -> str:
        return f"client of {self.address}:{self.port}"

    def apply(self, lib: vci.Library, device_type: int, device_index: int) -> bool:
        mode = ctypes.c_uint32(0)
        port = ctypes.c_uint32(self.port)
        address = ctypes.create_string_buffer(self.address.encode("ascii"))
        return (lib.VCI_SetReference(device_type, device_index, 0, vci.REF_WORK_MODE, ctypes.byref(mode)) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_REMOTE_IP, address) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_REMOTE_PORT, ctypes.byref(port)) == 1)

    def start_failure(self) -> str:
        return f"cannot connect to the device at {self.address}:{self.port}"


class ServerSettings:
    """Server mode: the library listens on a local port for devices to connect."""

    def __init__(self, port: int) -> None:
        self.port = port

    def key(self) -> Tuple[Any, ...]:
        return ("server", self.port)

    def describe(self) -> str:
        return f"server on port {self.port}"

    def apply(self, lib: vci.Library, device_type: int, device_index: int) -> bool:
        mode = ctypes.c_uint32(1)
        port = ctypes.c_uint32(self.port)
        return (lib.VCI_SetReference(device_type, device_index, 0, vci.REF_WORK_MODE, ctypes.byref(mode)) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_LOCAL_PORT, ctypes.byref(port)) == 1)

    def start_failure(self) -> str:
        return f"cannot listen on port {self.port} (in use?)"


Settings = Any  # ClientSettings or ServerSettings


class DeviceError(Exception):
    """A device or channel could not be opened; the message says why."""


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


_registry_lock = threading.Lock()
_devices: Dict[Tuple[str, int, int], "SharedDevice"] = {}  # (library path, type, index) -> SharedDevice


class SharedDevice:
    """One open (device type, device index) of one library, shared by the Bus
    objects of its channels. The device is opened and configured with the first
    bus and closed with the last; a channel is started with its first bus and
    reset with its last, and has one ChannelReader meanwhile. Obtain it with
    SharedDevice.acquire; give each bus back with release. A device being closed
    stays in the registry until it is closed, so that a new Bus for the same key
    waits for the close instead of racing it."""

    def __init__(self, lib: vci.Library, device_type: int, device_index: int, settings: Settings) -> None:
        self.lib = lib
        self.device_type = device_type
        self.device_index = device_index
        self.settings = settings
        self.clock = ClockMapping(lib, device_type, device_index)
        self.gate = Gate()
        self.life = threading.Lock()  # orders this device's open, starts, resets and close
        self.opened = False           # under `life`
        self.readers: Dict[int, Any] = {}  # started channel -> its ChannelReader; under `life`
        self.users = 0                # buses open or being opened; under _registry_lock
        self.closing = False          # under _registry_lock: no new user may join
        self.closed = threading.Event()
        self.description = f"{settings.describe()}, device {device_type}/{device_index}"
        self._link_raw = vci.LinkStatus()
        self._link_lock = threading.Lock()  # the warnings' baseline and the next look
        self._link_seen: Optional[LinkInfo] = None
        self._link_next = 0.0

    def _key(self) -> Tuple[str, int, int]:
        return (self.lib.path, self.device_type, self.device_index)

    @classmethod
    def acquire(cls, lib: vci.Library, device_type: int, device_index: int, settings: Settings, channel: int,
                make_reader: Callable[["SharedDevice", int], Any]) -> Tuple["SharedDevice", Any]:
        """The shared device with `channel` started, and the channel's reader (made
        by make_reader(device, channel) when the channel starts); raises
        DeviceError with the library's reason when the device refuses."""
        key = (lib.path, device_type, device_index)
        while True:
            with _registry_lock:
                device = _devices.get(key)
                if device is None:
                    device = _devices[key] = cls(lib, device_type, device_index, settings)
                if not device.closing:
                    if device.settings.key() != settings.key():
                        raise DeviceError(
                            f"device {device_type}/{device_index} is already open as a "
                            f"{device.settings.describe()}, not a {settings.describe()}")
                    device.users += 1
                    break
            device.closed.wait(10.0)  # the previous user's close; then look again
        try:
            with device.life:
                if not device.opened:
                    device._open()
                    device.opened = True
                reader = device.readers.get(channel)
                if reader is None:
                    device._start(channel)
                    reader = device.readers[channel] = make_reader(device, channel)
                reader.users += 1
        except BaseException:
            device._leave_user()
            raise
        return device, reader

    def release(self, channel: int) -> None:
        """Gives back one bus of `channel`: the channel's last bus resets it, the
        device's last bus closes it."""
        with self.life:
            reader = self.readers.get(channel)
            if reader is not None:
                reader.users -= 1
                if reader.users == 0:
                    del self.readers[channel]
                    reader.retire()
                    with self.gate.exclusive:
                        self.lib.VCI_ResetCAN(self.device_type, self.device_index, channel)
        self._leave_user()

    def _start(self, channel: int) -> None:
        """VCI_StartCAN of `channel`; a refusal raises DeviceError with the
        library's own reason (refused, no answer, port in use, ...)."""
        lib, t, i = self.lib, self.device_type, self.device_index
        with self.gate.exclusive:
            if lib.VCI_StartCAN(t, i, channel) == 1:
                return
        try:
            reason = self.link_status().reason
        except DeviceError:
            reason = ""
        raise DeviceError(f"channel {channel} of device {t}/{i} did not start: {reason or self.settings.start_failure()}")

    def _leave_user(self) -> None:
        with _registry_lock:
            self.users -= 1
            if self.users:
                return
            self.closing = True
        try:
            with self.life:
                if self.opened:
                    with self.gate.exclusive:
                        self.lib.VCI_CloseDevice(self.device_type, self.device_index)
                    self.opened = False
        finally:
            with _registry_lock:
                if _devices.get(self._key()) is self:
                    del _devices[self._key()]
            self.closed.set()

    def _open(self) -> None:
        lib, t, i = self.lib, self.device_type, self.device_index
        with self.gate.exclusive:
            if lib.VCI_OpenDevice(t, i) != 1:
                raise DeviceError(f"VCI_OpenDevice({t}, {i}) failed")
            if not self.settings.apply(lib, t, i):
                lib.VCI_CloseDevice(t, i)
                raise DeviceError(f"the settings of device {t}/{i} were refused")

    # --- the link ---------------------------------------------------------------

    def link_status(self) -> LinkInfo:
        """The link as the library sees it; raises DeviceError when it gives none.
        A data call: call it inside no other of this device's locks."""
        with self.gate.shared:
            with self._link_lock:
                raw = self._link_raw
                if self.lib.VCI_GetReference(self.device_type, self.device_index, 0, vci.REF_LINK_STATUS,
                                             ctypes.byref(raw)) != 1:
                    raise DeviceError("the library gives no link status")
                return LinkInfo(_STATE_NAMES.get(raw.state, str(raw.state)), raw.connectionsMade,
                                raw.connectionsLost, raw.framesLost, raw.devicesConnected, raw.lastError,
                                raw.reason.decode("utf-8", "replace"), raw.lastChangeUs / 1e6)

    def watch_link(self) -> None:
        """Logs a warning on "can.canwire" when the link dropped or came back since
        the last look (at most every LINK_LOOK_S, whichever bus looks)."""
        now = time.monotonic()
        if now < self._link_next:
            return
        with self._link_lock:
            if now < self._link_next:
                return
            self._link_next = now + LINK_LOOK_S
        try:
            info = self.link_status()
        except DeviceError:
            return
        with self._link_lock:
            seen, self._link_seen = self._link_seen, info
        if seen is None:
            return
        if info.connections_lost > seen.connections_lost:
            log.warning("canwire: link lost (%s): %s, %d frames lost", self.description, info.reason,
                        info.frames_lost - seen.frames_lost)
        if info.connections_made > seen.connections_made and info.state == "connected":
            log.warning("canwire: link back (%s): %d connection(s) made, %d device(s) connected",
                        self.description, info.connections_made, info.devices_connected)
