"""canwire.device: one open device shared by the Bus objects of its channels, the
call discipline the library asks of its host, and the library's clock mapping.
Threading: any thread. The registry is guarded by `_registry_lock`, held only
while the registry changes, never across a library call; calls into the library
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
another device's.
Lock order: `_registry_lock` is taken alone; a device's `life` lock, then its gate.
"""

import ctypes
import threading
import time

from . import vci

__all__ = ["Gate", "ClockMapping", "SharedDevice", "ClientSettings", "ServerSettings"]


class Gate:
    """A shared/exclusive lock that prefers waiting exclusive holders, so that a
    stream of data calls cannot starve a channel start or a close."""

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False
        self._waiting = 0

    def acquire_shared(self):
        with self._cond:
            while self._exclusive or self._waiting:
                self._cond.wait()
            self._shared += 1

    def release_shared(self):
        with self._cond:
            self._shared -= 1
            if self._shared == 0 and self._waiting:
                self._cond.notify_all()

    def acquire_exclusive(self):
        with self._cond:
            self._waiting += 1
            while self._exclusive or self._shared:
                self._cond.wait()
            self._waiting -= 1
            self._exclusive = True

    def release_exclusive(self):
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

    def __init__(self, address, port):
        self.address, self.port = address, port

    def key(self):
        return ("client", self.address, self.port)

    def describe(self):
        return f"client of {self.address}:{self.port}"

    def apply(self, lib, device_type, device_index):
        mode = ctypes.c_uint32(0)
        port = ctypes.c_uint32(self.port)
        address = ctypes.create_string_buffer(self.address.encode("ascii"))
        return (lib.VCI_SetReference(device_type, device_index, 0, vci.REF_WORK_MODE, ctypes.byref(mode)) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_REMOTE_IP, address) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_REMOTE_PORT, ctypes.byref(port)) == 1)

    def start_failure(self):
        return f"cannot connect to the device at {self.address}:{self.port}"


class ServerSettings:
    """Server mode: the library listens on a local port for devices to connect."""

    def __init__(self, port):
        self.port = port

    def key(self):
        return ("server", self.port)

    def describe(self):
        return f"server on port {self.port}"

    def apply(self, lib, device_type, device_index):
        mode = ctypes.c_uint32(1)
        port = ctypes.c_uint32(self.port)
        return (lib.VCI_SetReference(device_type, device_index, 0, vci.REF_WORK_MODE, ctypes.byref(mode)) == 1
                and lib.VCI_SetReference(device_type, device_index, 0, vci.REF_LOCAL_PORT, ctypes.byref(port)) == 1)

    def start_failure(self):
        return f"cannot listen on port {self.port} (in use?)"


class DeviceError(Exception):
    """A device or channel could not be opened; the message says why."""


_registry_lock = threading.Lock()
_devices = {}        # (library path, device type, device index) -> SharedDevice


class SharedDevice:
    """One open (device type, device index) of one library, shared by the Bus
    objects of its channels. The device is opened and configured with the first
    channel and closed with the last; each channel is started and reset by its own
    Bus. Obtain it with SharedDevice.acquire; give each channel back with release.
    A device being closed stays in the registry until it is closed, so that a new
    Bus for the same key waits for the close instead of racing it."""

    def __init__(self, lib, device_type, device_index, settings):
        self.lib = lib
        self.device_type = device_type
        self.device_index = device_index
        self.settings = settings
        self.clock = ClockMapping(lib, device_type, device_index)
        self.gate = Gate()
        self.life = threading.Lock()  # orders this device's open, starts, resets and close
        self.opened = False           # under `life`
        self.channels = set()         # started channels; under _registry_lock
        self.users = 0                # channels started or being started; under _registry_lock
        self.closing = False          # under _registry_lock: no new user may join
        self.closed = threading.Event()

    def _key(self):
        return (self.lib.path, self.device_type, self.device_index)

    @classmethod
    def acquire(cls, lib, device_type, device_index, settings, channel):
        """The shared device with `channel` started; raises DeviceError."""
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
                    if channel in device.channels:
                        raise DeviceError(
                            f"channel {channel} of device {device_type}/{device_index} is already in use")
                    device.channels.add(channel)
                    device.users += 1
                    break
            device.closed.wait(10.0)  # the previous user's close; then look again
        try:
            with device.life:
                if not device.opened:
                    device._open()
                    device.opened = True
                if not device._exclusive(lambda: lib.VCI_StartCAN(device_type, device_index, channel) == 1):
                    raise DeviceError(settings.start_failure())
        except BaseException:
            with _registry_lock:
                device.channels.discard(channel)
            device._leave_user()
            raise
        return device

    def release(self, channel):
        """Resets `channel`; closes the device when it was the last one."""
        with _registry_lock:
            if channel not in self.channels:
                return
        with self.life:
            self._exclusive(lambda: self.lib.VCI_ResetCAN(self.device_type, self.device_index, channel))
        with _registry_lock:
            self.channels.discard(channel)
        self._leave_user()

    def _leave_user(self):
        with _registry_lock:
            self.users -= 1
            if self.users:
                return
            self.closing = True
        try:
            with self.life:
                if self.opened:
                    self._close()
                    self.opened = False
        finally:
            with _registry_lock:
                if _devices.get(self._key()) is self:
                    del _devices[self._key()]
            self.closed.set()

    def _exclusive(self, call):
        """Runs `call` with this device's gate exclusive."""
        self.gate.acquire_exclusive()
        try:
            return call()
        finally:
            self.gate.release_exclusive()

    def _open(self):
        lib, t, i = self.lib, self.device_type, self.device_index

        def open_and_configure():
            if lib.VCI_OpenDevice(t, i) != 1:
                raise DeviceError(f"VCI_OpenDevice({t}, {i}) failed")
            if not self.settings.apply(lib, t, i):
                lib.VCI_CloseDevice(t, i)
                raise DeviceError(f"the settings of device {t}/{i} were refused")
        self._exclusive(open_and_configure)

    def _close(self):
        self._exclusive(lambda: self.lib.VCI_CloseDevice(self.device_type, self.device_index))

    def enter(self):
        """Opens a data call (receive, transmit, error read); pair with leave()."""
        self.gate.acquire_shared()

    def leave(self):
        self.gate.release_shared()
