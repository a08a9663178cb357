"""canwire.device: one open device shared by the Bus objects of its channels, the
call discipline the library asks of its host, and the device clock.
Threading: any thread. The registry is guarded by `_registry_lock`; calls into the
library pass the gates below; DeviceClock has its own lock.

Design notes. The library's header asks that VCI_OpenDevice and VCI_CloseDevice
run beside no other call, and that VCI_StartCAN, VCI_ResetCAN and
VCI_SetReference of a device run beside no other call on that device. python-can
users read one channel in a Notifier thread while they open another channel or
send from a third thread, so every call here passes two gates (shared/exclusive
locks): the library's gate (exclusive for open and close) and the device's gate
(exclusive for start, reset and settings). Data calls hold both shared, so
they run side by side; a receive wait holds them for one short slice at most,
which bounds how long an exclusive call waits.
Lock order: `_registry_lock`, then a library gate, then a device gate.
"""

import ctypes
import threading

from . import vci

__all__ = ["Gate", "DeviceClock", "SharedDevice", "ClientSettings", "ServerSettings"]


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


class DeviceClock:
    """Turns the device's time stamps (100 us units, 32 bits, wrapping after about
    4.97 days) into epoch seconds. The first stamped frame of a connection anchors
    the device's time to time.time() at its fetch; later frames keep the device's
    intervals. The library does not say when it reconnects, so a new connection is
    told by its clock: a stamp that goes back by less than half the 32-bit range (a
    wrap goes back by more), or one that would lie more than FUTURE_SLACK seconds
    ahead of its fetch, anchors again. The slack is wide because a backlog read
    late makes the later frames of a connection look ahead by up to its age.
    Example: first stamp 1000 fetched at 1700000000.0 s; a later stamp 1250 becomes
    1700000000.025 s, whenever it is fetched.
    Frames without a device time stamp (stamp 0) take the fetch time."""

    UNIT = 1e-4
    WRAP = 1 << 32
    FUTURE_SLACK = 10.0

    def __init__(self):
        self._lock = threading.Lock()
        self._origin = 0.0    # epoch seconds of device time 0 (unwrapped)
        self._offset = 0      # multiples of 2**32 added by wraps
        self._last = None     # last raw stamp, None until anchored

    def convert(self, stamps, now):
        """Epoch seconds for `stamps` (raw 32-bit values, 0 = none), in order;
        `now` is time.time() at the fetch."""
        unit, wrap, slack = self.UNIT, self.WRAP, self.FUTURE_SLACK
        out = []
        append = out.append
        with self._lock:
            origin, offset, last = self._origin, self._offset, self._last
            for stamp in stamps:
                if not stamp:
                    append(now)
                    continue
                if last is not None and stamp < last:
                    if last - stamp > wrap // 2:
                        offset += wrap
                    else:
                        last = None
                if last is not None:
                    value = origin + (offset + stamp) * unit
                    if value > now + slack:
                        last = None
                if last is None:
                    offset = 0
                    origin = now - stamp * unit
                    value = now
                last = stamp
                append(value)
            self._origin, self._offset, self._last = origin, offset, last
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
_library_gates = {}  # library path -> Gate


def _library_gate(lib):
    gate = _library_gates.get(lib.path)
    if gate is None:
        gate = _library_gates[lib.path] = Gate()
    return gate


class SharedDevice:
    """One open (device type, device index) of one library, shared by the Bus
    objects of its channels. The device is opened and configured with the first
    channel and closed with the last; each channel is started and reset by its own
    Bus. Obtain it with SharedDevice.acquire; give each channel back with release."""

    def __init__(self, lib, device_type, device_index, settings):
        self.lib = lib
        self.device_type = device_type
        self.device_index = device_index
        self.settings = settings
        self.clock = DeviceClock()
        self.library_gate = _library_gate(lib)
        self.gate = Gate()
        self.channels = set()   # started channels; changed under _registry_lock

    @classmethod
    def acquire(cls, lib, device_type, device_index, settings, channel):
        """The shared device with `channel` started; raises DeviceError."""
        key = (lib.path, device_type, device_index)
        with _registry_lock:
            device = _devices.get(key)
            if device is None:
                device = cls(lib, device_type, device_index, settings)
                device._open()
                _devices[key] = device
            elif device.settings.key() != settings.key():
                raise DeviceError(
                    f"device {device_type}/{device_index} is already open as a {device.settings.describe()}, "
                    f"not a {settings.describe()}")
            if channel in device.channels:
                raise DeviceError(f"channel {channel} of device {device_type}/{device_index} is already in use")
            try:
                if not device._exclusive(lambda: lib.VCI_StartCAN(device_type, device_index, channel) == 1):
                    raise DeviceError(settings.start_failure())
            except BaseException:
                if not device.channels:
                    device._close()
                    del _devices[key]
                raise
            device.channels.add(channel)
            return device

    def release(self, channel):
        """Resets `channel`; closes the device when it was the last one."""
        key = (self.lib.path, self.device_type, self.device_index)
        with _registry_lock:
            if channel not in self.channels:
                return
            self.channels.discard(channel)
            self._exclusive(lambda: self.lib.VCI_ResetCAN(self.device_type, self.device_index, channel))
            if not self.channels:
                self._close()
                if _devices.get(key) is self:
                    del _devices[key]

    def _exclusive(self, call):
        """Runs `call` with the library gate shared and this device's gate exclusive."""
        self.library_gate.acquire_shared()
        try:
            self.gate.acquire_exclusive()
            try:
                return call()
            finally:
                self.gate.release_exclusive()
        finally:
            self.library_gate.release_shared()

    def _open(self):
        lib, t, i = self.lib, self.device_type, self.device_index
        self.library_gate.acquire_exclusive()
        try:
            if lib.VCI_OpenDevice(t, i) != 1:
                raise DeviceError(f"VCI_OpenDevice({t}, {i}) failed")
            if not self.settings.apply(lib, t, i):
                lib.VCI_CloseDevice(t, i)
                raise DeviceError(f"the settings of device {t}/{i} were refused")
        finally:
            self.library_gate.release_exclusive()

    def _close(self):
        self.library_gate.acquire_exclusive()
        try:
            self.lib.VCI_CloseDevice(self.device_type, self.device_index)
        finally:
            self.library_gate.release_exclusive()

    def enter(self):
        """Opens a data call (receive, transmit, error read); pair with leave()."""
        self.library_gate.acquire_shared()
        try:
            self.gate.acquire_shared()
        except BaseException:
            self.library_gate.release_shared()
            raise

    def leave(self):
        self.gate.release_shared()
        self.library_gate.release_shared()
