"""ClockMapping: the library's mapping (reference type 15) applied to device time
stamps, with the cases no live test can reach in time (the 32-bit wrap, a
drifting device clock, frames of several connections in one fetch), then live
against the simulator: frames read late keep their arrival times, echoes are
stamped between their send and their read.
Threading: the test thread.
"""

import ctypes
import time

import can
import pytest

from canwire import vci
from canwire.device import ClockMapping

from conftest import recv_all, wait_until

WRAP = 1 << 32
NOW = 1_700_000_000.0
HOST_US = 1_700_000_000_000_000

CASES = [
    # name, mapping (deviceStamp, hostTimeUs, driftPpb), stamp, expected epoch seconds
    ("the worked example", (1000, HOST_US, 0), 1250, NOW + 0.025),
    ("a stamp before the mapping's", (1000, HOST_US, 0), 900, NOW - 0.01),
    ("across the wrap forward", (WRAP - 100, HOST_US, 0), 50, NOW + 0.015),
    ("across the wrap backward", (50, HOST_US, 0), WRAP - 100, NOW - 0.015),
    ("a device clock 200 ppm fast", (0, HOST_US, 200_000), 100_000, NOW + 9.998),
    ("a device clock 200 ppm slow", (0, HOST_US, -200_000), 100_000, NOW + 10.002),
]


@pytest.mark.parametrize("name, mapping, stamp, expected", CASES, ids=[c[0] for c in CASES])
def test_a_stamp_maps_by_the_formula(name, mapping, stamp, expected):
    assert ClockMapping.convert(mapping, stamp) == pytest.approx(expected, abs=1e-6)


class FakeLibrary:
    """VCI_GetReference of type 15 from a table of serials; counts the calls."""

    def __init__(self, mappings):
        self.mappings = mappings
        self.calls = 0

    def VCI_GetReference(self, device_type, device_index, channel, reference, pointer):
        assert reference == vci.REF_CLOCK
        self.calls += 1
        record = ctypes.cast(pointer, ctypes.POINTER(vci.ClockSync)).contents
        found = self.mappings.get(record.serial)
        if found is None:
            return 0
        record.deviceStamp, record.hostTimeUs, record.driftPpb = found
        return 1


def test_each_frame_takes_its_own_connections_mapping():
    lib = FakeLibrary({1: (1000, HOST_US, 0), 2: (50, HOST_US + 5_000_000, 0)})
    clock = ClockMapping(lib, 47, 0)
    got = clock.times([(1010, 1), (60, 2), (0, 2), (1020, 1), (70, 3)], NOW + 9)
    assert got == pytest.approx([NOW + 0.001, NOW + 5.001, NOW + 9, NOW + 0.002, NOW + 9], abs=1e-6)
    assert lib.calls == 3  # once per connection of the fetch


# --- live, against canwire-sim -------------------------------------------------
# Only causal bounds are asserted: a frame cannot have arrived before it was sent
# nor after it was read; a busy machine only moves the reads later.

def test_frames_read_late_keep_their_arrival_times(sim, make_bus):
    # One second of traffic (50 frames, 20 ms apart), read 2 s after it ended.
    device = sim("--no-echo", "--channels", "0", "--rate", "50", "--count", "50", "--start-delay", "200")
    opened = time.time()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    assert wait_until(lambda: bus._lib.VCI_GetReceiveNum(bus._type, bus._index, 0) >= 50, 10)
    time.sleep(2.0)
    read_at = time.time()
    messages = recv_all(bus, 50)
    assert len(messages) == 50
    stamps = [m.timestamp for m in messages]
    assert all(opened <= t <= read_at - 1.5 for t in stamps), (opened, read_at, stamps[0], stamps[-1])
    assert stamps == sorted(stamps)
    # The device's own spacing: 49 gaps of 20 ms.
    assert stamps[-1] - stamps[0] == pytest.approx(0.98, abs=0.1)


def test_an_echo_is_stamped_between_its_send_and_its_read(sim, make_bus):
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    for n in range(20):
        sent_at = time.time()
        bus.send(can.Message(arbitration_id=0x100 + n, data=b"\x01", is_extended_id=False))
        echo = bus.recv(5)
        read_at = time.time()
        assert echo is not None and echo.arbitration_id == 0x100 + n
        assert sent_at - 0.002 <= echo.timestamp <= read_at + 0.002, (sent_at, echo.timestamp, read_at)
        time.sleep(0.05)


def test_frames_keep_their_order_while_the_mapping_is_refined(sim, make_bus):
    # A device clock 10 % fast keeps lowering the smallest (arrival - stamp), so
    # a mapping read 50 ms after the last one maps the stamps of the frames that
    # arrived in between about 5 ms earlier than it would have. Each read here
    # takes what has arrived since the previous one; the times still never go back.
    device = sim("--no-echo", "--channels", "0", "--rate", "1000", "--count", "400", "--clock-ppm", "100000",
                 "--start-delay", "200")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    stamps = []
    deadline = time.time() + 15
    while len(stamps) < 400 and time.time() < deadline:
        message = bus.recv(0)
        if message is None:
            time.sleep(0.05)
        else:
            stamps.append(message.timestamp)
    assert len(stamps) == 400
    backwards = [(k, round(a - b, 6)) for k, (a, b) in enumerate(zip(stamps, stamps[1:])) if b < a]
    assert not backwards, backwards[:5]
