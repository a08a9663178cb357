"""DeviceClock: device time stamps (100 us units, 32-bit) to epoch seconds, with
the cases no live test can reach in time: a wrap of the 32-bit counter, and the
re-anchoring that a new connection's clock causes.
Threading: the test thread.
"""

import pytest

from canwire.device import DeviceClock

WRAP = 1 << 32
NOW = 1_700_000_000.0

CASES = [
    # name, [(stamp, fetch time)], expected epoch seconds
    ("first stamp anchors at the fetch, later ones keep the device's intervals",
     [(1000, NOW), (1250, NOW + 5.0), (2000, NOW + 5.0)], [NOW, NOW + 0.025, NOW + 0.1]),
    ("no device time stamp: the fetch time",
     [(1000, NOW), (0, NOW + 2.0), (1100, NOW + 2.0)], [NOW, NOW + 2.0, NOW + 0.01]),
    ("the 32-bit counter wraps: time goes on",
     [(WRAP - 100, NOW), (50, NOW + 1.0)], [NOW, NOW + 0.015]),
    ("a stamp that goes back (a new connection's clock) anchors again",
     [(500_000, NOW), (10, NOW + 3.0), (20, NOW + 3.0)], [NOW, NOW + 3.0, NOW + 3.001]),
    ("a stamp far in the future (another device's clock) anchors again",
     [(10, NOW), (10 + 20 * 10_000 * 60, NOW + 1.0), (10 + 20 * 10_000 * 60 + 5, NOW + 1.0)],
     [NOW, NOW + 1.0, NOW + 1.0005]),
]


@pytest.mark.parametrize("name, fetches, expected", CASES, ids=[c[0] for c in CASES])
def test_device_clock(name, fetches, expected):
    clock = DeviceClock()
    got = [clock.convert([stamp], now)[0] for stamp, now in fetches]
    assert got == pytest.approx(expected, abs=1e-6)


def test_one_batch_is_converted_in_order():
    clock = DeviceClock()
    assert clock.convert([100, 200, 0, 300], NOW) == pytest.approx([NOW, NOW + 0.01, NOW, NOW + 0.02])
