"""Two python-can buses as two nodes of one bus (canwire-sim --link 0,1): frames
both ways with every field, and their time stamps against the moments they were
sent and read: with a backlog read late, with a device clock that drifts, and
across the wrap of the device's 32-bit clock.
Only causal bounds are asserted (a frame cannot arrive before it was sent nor
after it was read; a busy machine only moves the reads later), with 2 ms of slack
for the device's 100 us ticks and the mapping's estimate.
Threading: the test thread.
"""

import itertools
import subprocess
import time

import can
import pytest

from conftest import SIM, recv_all


def _sim_can_link():
    try:
        text = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "--link" in text and "--clock-ppm" in text and "--clock-start" in text


pytestmark = pytest.mark.skipif(not _sim_can_link(), reason="this canwire-sim has no --link, --clock-ppm, --clock-start")

SLACK = 0.002
WRAP = 1 << 32


def two_nodes(sim, make_bus, *options):
    device = sim("--type", "36", "--link", "0,1", *options)
    node0 = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36)
    node1 = make_bus(channel=1, host="127.0.0.1", port=device.port, device_type=36)
    return device, node0, node1


def every_kind_of_frame():
    """Standard and extended, data and remote, every length."""
    for extended, remote, length in itertools.product((False, True), (False, True), range(9)):
        arbitration_id = (0x1ABCDE0 if extended else 0x7A0) + length
        if remote:
            yield can.Message(arbitration_id=arbitration_id, is_extended_id=extended, is_remote_frame=True, dlc=length)
        else:
            yield can.Message(arbitration_id=arbitration_id, is_extended_id=extended,
                              data=bytes(range(0xA0, 0xA0 + length)))


def fields(m):
    return (m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_error_frame, m.dlc,
            b"" if m.is_remote_frame else bytes(m.data))


def exchange(sender, receiver, messages):
    """Sends each message and reads it on the other node: (sent_at, received, read_at)."""
    out = []
    for msg in messages:
        sent_at = time.time()
        sender.send(msg)
        got = receiver.recv(5)
        out.append((sent_at, got, time.time()))
    return out


def assert_causal(results):
    for sent_at, got, read_at in results:
        assert got is not None
        assert sent_at - SLACK <= got.timestamp <= read_at + SLACK, (sent_at, got.timestamp, read_at)


def test_frames_go_both_ways_with_every_field(sim, make_bus):
    _, node0, node1 = two_nodes(sim, make_bus)
    frames = list(every_kind_of_frame())
    for sender, receiver, channel in ((node0, node1, 1), (node1, node0, 0)):
        results = exchange(sender, receiver, frames)
        assert [fields(got) for _, got, _ in results] == [fields(m) for m in frames]
        assert all(got.channel == channel and got.is_rx for _, got, _ in results)
        assert_causal(results)
    # Nothing came back to its sender.
    assert node0.recv(0.3) is None and node1.recv(0) is None


def test_a_backlog_read_late_keeps_the_sending_times(sim, make_bus):
    _, node0, node1 = two_nodes(sim, make_bus)
    sent = []
    for n in range(40):
        sent.append(time.time())
        node0.send(can.Message(arbitration_id=n, data=bytes([n]), is_extended_id=False))
        time.sleep(0.025)
    time.sleep(2.0)  # node1 reads 2 s after the last frame
    read_at = time.time()
    got = recv_all(node1, 40)
    assert [m.arbitration_id for m in got] == list(range(40))
    for sent_at, m in zip(sent, got):
        assert sent_at - SLACK <= m.timestamp <= read_at - 1.5, (sent_at, m.timestamp, read_at)


@pytest.mark.parametrize("ppm", [800, -800])
def test_a_drifting_device_clock_is_followed(sim, make_bus, ppm):
    # 800 ppm: 8 ms in 10 s, far beyond the slack, so a mapping that did not follow
    # the drift would place the frames outside their bounds.
    _, node0, node1 = two_nodes(sim, make_bus, "--clock-ppm", str(ppm))
    results = []
    deadline = time.monotonic() + 10
    n = 0
    while time.monotonic() < deadline:
        results += exchange(node0, node1, [can.Message(arbitration_id=n % 0x800, data=b"\x01", is_extended_id=False)])
        n += 1
        time.sleep(0.02)
    assert_causal(results)
    mapping = node1._device.clock.mapping(0)
    assert mapping is not None
    assert mapping[2] == pytest.approx(ppm * 1000, abs=150_000)  # the measured drift, ppb


def test_time_goes_on_across_the_wrap(sim, make_bus):
    # The device's clock wraps 1.5 s into the connection.
    _, node0, node1 = two_nodes(sim, make_bus, "--clock-start", str(WRAP - 15000))
    results = []
    deadline = time.monotonic() + 4
    n = 0
    while time.monotonic() < deadline:
        results += exchange(node0, node1, [can.Message(arbitration_id=n % 0x800, data=b"\x02", is_extended_id=False)])
        n += 1
        time.sleep(0.05)
    assert_causal(results)
    stamps = [got.timestamp for _, got, _ in results]
    assert stamps == sorted(stamps)
