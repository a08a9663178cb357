"""CanwireBus against canwire-sim over loopback: frames both ways with every
field, device time stamps, two channels of one device, filters, error events,
receive time-outs, refused messages and the constructor's arguments.
Threading: the test thread, plus one helper thread where a test says so.
"""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import can
import pytest

import canwire.bus

from conftest import free_port, recv_all, wait_until

FRAMES = [
    # message, what the simulator records, what comes back (id, extended, remote, dlc, data)
    (dict(arbitration_id=0x123, data=b"\x11\x22", is_extended_id=False), "123#1122",
     (0x123, False, False, 2, b"\x11\x22")),
    (dict(arbitration_id=0x7FF, data=b"", is_extended_id=False), "7FF#", (0x7FF, False, False, 0, b"")),
    (dict(arbitration_id=0x1ABCDEF, data=bytes(range(1, 9)), is_extended_id=True), "01ABCDEF#0102030405060708",
     (0x1ABCDEF, True, False, 8, bytes(range(1, 9)))),
    (dict(arbitration_id=0x456, is_remote_frame=True, dlc=3, is_extended_id=False), "456#R3",
     (0x456, False, True, 3, b"")),
    (dict(arbitration_id=0x1FFFFFFF, is_remote_frame=True, dlc=0, is_extended_id=True), "1FFFFFFF#R",
     (0x1FFFFFFF, True, True, 0, b"")),
]


def fields(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, bytes(msg.data))


def test_frames_both_ways_with_every_field(sim, make_bus):
    device = sim("--type", "47")
    bus = make_bus(channel=2, host="127.0.0.1", port=device.port)
    before = time.time()
    for message, _, _ in FRAMES:
        bus.send(can.Message(**message))
    echoes = recv_all(bus, len(FRAMES))
    after = time.time()
    assert [fields(m) for m in echoes] == [expected for _, _, expected in FRAMES]
    for msg in echoes:
        assert msg.channel == 2 and msg.is_rx and not msg.is_error_frame and not msg.is_fd
        assert before - 1.0 <= msg.timestamp <= after + 1.0
    assert [m.timestamp for m in echoes] == sorted(m.timestamp for m in echoes)
    assert device.received() == [(2, text) for _, text, _ in FRAMES]


def test_timestamps_keep_the_device_intervals(sim, make_bus):
    # 40 frames 10 ms apart, all fetched at once after they have arrived: host
    # times would be nearly equal; the device's stamps keep their spacing.
    device = sim("--type", "36", "--no-echo", "--rate", "100", "--count", "40", "--channels", "1",
                 "-I", "i", "--start-delay", "100")
    bus = make_bus(channel=1, host="127.0.0.1", port=device.port, device_type=36)
    device.wait_exit()
    messages = recv_all(bus, 40)
    assert [m.arbitration_id for m in messages] == list(range(len(messages))) and len(messages) == 40
    span = messages[-1].timestamp - messages[0].timestamp
    assert 0.25 <= span <= 0.8, span
    gaps = [b.timestamp - a.timestamp for a, b in zip(messages, messages[1:])]
    assert min(gaps) >= 0
    assert abs(time.time() - messages[-1].timestamp) < 5.0


def test_two_buses_on_two_channels_share_one_device(sim, make_bus):
    device = sim("--type", "36")
    bus0 = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36)
    bus1 = make_bus(channel="1", host="127.0.0.1", port=device.port, device_type=36)
    bus0.send(can.Message(arbitration_id=0x10, data=b"\x00", is_extended_id=False))
    bus1.send(can.Message(arbitration_id=0x11, data=b"\x01", is_extended_id=False))
    assert [(m.channel, m.arbitration_id) for m in recv_all(bus0, 1)] == [(0, 0x10)]
    assert [(m.channel, m.arbitration_id) for m in recv_all(bus1, 1)] == [(1, 0x11)]
    assert bus0.recv(0.2) is None and bus1.recv(0) is None  # nothing crossed over

    # The same device with other settings is refused (the same channel twice is
    # fine: see test_sharing.py).
    with pytest.raises(can.CanInitializationError, match="already open as a client of 127.0.0.1:"):
        make_bus(channel=0, host="127.0.0.1", port=device.port + 1, device_type=36)

    # Shutting one channel down leaves the other one and the connection working.
    bus0.shutdown()
    bus1.send(can.Message(arbitration_id=0x12, data=b"\x02", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(bus1, 1)] == [0x12]
    assert "closed" not in device.output()
    bus1.shutdown()
    assert wait_until(lambda: "closed by the host" in device.output(), 5)
    summary = device.stop().splitlines()[-1]
    assert "1 connection;" in summary and "can0 1, can1 2" in summary


def test_filters_apply_to_received_frames(sim, make_bus):
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port,
                   can_filters=[{"can_id": 0x100, "can_mask": 0x7F0, "extended": False}])
    # The echoes come back in order, so everything sent before the last frame
    # (which passes) has been filtered by the time it arrives.
    ids = [(0x100, False), (0x205, False), (0x10F, False), (0x100, True), (0x1234567, True), (0x10A, False)]
    for arbitration_id, extended in ids:
        bus.send(can.Message(arbitration_id=arbitration_id, data=b"\x01", is_extended_id=extended))
    assert [m.arbitration_id for m in recv_all(bus, 3)] == [0x100, 0x10F, 0x10A]

    bus.set_filters([{"can_id": 0x1234567, "can_mask": 0x1FFFFFFF}])
    bus.send(can.Message(arbitration_id=0x100, data=b"", is_extended_id=False))
    bus.send(can.Message(arbitration_id=0x1234567, data=b"", is_extended_id=True))
    assert [m.arbitration_id for m in recv_all(bus, 1)] == [0x1234567]
    assert len(device.received()) == 8


def test_error_events_come_out_as_error_frames(sim, make_bus):
    device = sim("--type", "36", "--channels", "0,1", "--error", "e1:04:7f:80", "--error", "e4",
                 "--error", "e2", "--start-delay", "500")
    bus0 = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36)
    bus1 = make_bus(channel=1, host="127.0.0.1", port=device.port, device_type=36)
    for bus, channel in ((bus0, 0), (bus1, 1)):
        events = recv_all(bus, 3)
        assert [(m.is_error_frame, m.channel, m.arbitration_id, m.dlc, bytes(m.data).hex(" ")) for m in events] == [
            (True, channel, 0x088, 8, "00 00 00 00 00 c8 7f 80"),
            (True, channel, 0x040, 8, "00 00 00 00 00 00 00 00"),
            (True, channel, 0x004, 8, "00 0c 00 00 00 00 00 00"),
        ]
        assert all(abs(m.timestamp - time.time()) < 5 for m in events)
        # Bus off, then a warning: the bus stays off until a frame shows it back.
        assert bus.state == can.BusState.ERROR
    with pytest.raises(NotImplementedError):
        bus0.state = can.BusState.ACTIVE
    bus0.send(can.Message(arbitration_id=0x12, data=b"\x01", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(bus0, 1)] == [0x12]  # the echo
    assert bus0.state == can.BusState.ACTIVE
    assert bus1.state == can.BusState.ERROR


def _error_event_table():
    """The rows of tests/data/error_events.txt that make an event: (ErrInfo bytes,
    SocketCAN id, 8 data bytes)."""
    path = Path(os.environ.get("CANWIRE_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "tests" / "data" \
        / "error_events.txt"
    rows = []
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#") or words[6] == "-":
            continue
        code, d0, d1, d2 = (int(w, 16) for w in words[6:10])
        record = bytes((code, 0, 0, 0, d0, d1, d2, 0))
        rows.append((record, int(words[10], 16), bytes.fromhex(words[11])))
    return rows


def test_error_frames_follow_the_shared_table():
    rows = _error_event_table()
    assert len(rows) >= 10
    for record, socketcan_id, data in rows:
        arbitration_id, got = canwire.bus.socketcan_error(record)
        assert (0x20000000 | arbitration_id, bytes(got)) == (socketcan_id, data), record.hex(" ")


def test_a_warning_makes_the_bus_passive(sim, make_bus):
    device = sim("--error", "e2", "--start-delay", "300")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    assert bus.state == can.BusState.ACTIVE
    assert [m.is_error_frame for m in recv_all(bus, 1)] == [True]
    assert bus.state == can.BusState.PASSIVE


def test_error_events_are_interleaved_with_frames(sim, make_bus):
    # Frames every 5 ms and an event every 100 ms: the events come out between
    # frames, in the stretch of traffic where they arrived, not bunched at one end.
    device = sim("--no-echo", "--channels", "0", "--rate", "200", "--count", "120", "-I", "i",
                 "--error", "e2", "--inject-every", "100", "--start-delay", "50")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    messages = []
    deadline = time.monotonic() + 10
    while sum(not m.is_error_frame for m in messages) < 120 and time.monotonic() < deadline:
        msg = bus.recv(0.5)
        if msg is not None:
            messages.append(msg)
    frames_before = [sum(1 for m in messages[:i] if not m.is_error_frame)
                     for i, m in enumerate(messages) if m.is_error_frame]
    assert len(frames_before) >= 3
    assert frames_before[0] < 60 and frames_before[-1] > 60
    assert frames_before == sorted(frames_before)


def test_an_event_read_after_a_backlog_comes_after_it_in_time_and_order(sim, make_bus):
    # 40 frames, then an error event, all waiting before the first recv: the
    # event is read when the frames have long arrived, so it comes after them and
    # no time goes back (a log writer takes its first message as the start).
    device = sim("--no-echo", "--channels", "0", "--rate", "200", "--count", "40", "-I", "i",
                 "--error", "e2", "--inject-every", "150", "--start-delay", "100")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    # The simulator sends its first injection before its first generated frame on
    # the connection, and the library queues what one connection brings in order:
    # with the 40 frames queued, the event is queued too.
    assert wait_until(lambda: bus._lib.VCI_GetReceiveNum(bus._type, bus._index, 0) >= 40, 10)
    messages = []
    while True:
        message = bus.recv(0)
        if message is None:
            break
        messages.append(message)
    kinds = "".join("E" if m.is_error_frame else "f" for m in messages)
    assert kinds.count("f") >= 40 and "E" in kinds, kinds
    times = [m.timestamp for m in messages]
    assert times == sorted(times), kinds
    assert kinds.index("E") >= 40, kinds


def test_recv_timeouts(sim, make_bus):
    device = sim("--no-echo")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    start = time.monotonic()
    assert bus.recv(0) is None
    assert time.monotonic() - start < 0.5
    for timeout in (0.05, 0.3):
        start = time.monotonic()
        assert bus.recv(timeout) is None
        elapsed = time.monotonic() - start
        assert timeout <= elapsed + 0.005 and elapsed < timeout + 1.0


def test_recv_without_timeout_waits_for_a_frame_and_ends_on_shutdown(sim, make_bus):
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    got = []
    reader = threading.Thread(target=lambda: got.append(bus.recv()))
    reader.start()
    time.sleep(0.2)
    assert reader.is_alive()
    bus.send(can.Message(arbitration_id=0x42, data=b"\x42", is_extended_id=False))
    reader.join(5)
    assert not reader.is_alive() and got[0].arbitration_id == 0x42

    errors = []

    def read_forever():
        try:
            bus.recv()
        except can.CanOperationError as error:
            errors.append(error)

    reader = threading.Thread(target=read_forever)
    reader.start()
    time.sleep(0.2)
    bus.shutdown()
    reader.join(5)
    assert not reader.is_alive() and "shut down" in str(errors[0])
    bus.shutdown()  # twice is fine
    with pytest.raises(can.CanOperationError):
        bus.send(can.Message(arbitration_id=1, data=b"", is_extended_id=False))


BAD_MESSAGES = [
    ("CAN FD", dict(arbitration_id=1, data=b"\x01", is_fd=True, is_extended_id=False), "CAN FD"),
    ("9 data bytes", dict(arbitration_id=1, data=bytes(9), is_extended_id=False), "8 at most"),
    ("standard id above 11 bits", dict(arbitration_id=0x800, data=b"", is_extended_id=False), "out of range"),
    ("extended id above 29 bits", dict(arbitration_id=0x20000000, data=b"", is_extended_id=True), "out of range"),
    ("negative id", dict(arbitration_id=-1, data=b"", is_extended_id=False), "out of range"),
    ("error frame", dict(arbitration_id=0, is_error_frame=True, data=bytes(8)), "error frames"),
    ("remote dlc 9", dict(arbitration_id=1, is_remote_frame=True, dlc=9, is_extended_id=False), "dlc"),
    ("dlc not matching", dict(arbitration_id=1, data=b"\x01\x02", dlc=5, is_extended_id=False), "does not match"),
]


def test_bad_messages_are_refused_with_nothing_sent(sim, make_bus):
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    for _name, message, reason in BAD_MESSAGES:
        with pytest.raises(ValueError, match=reason):
            bus.send(can.Message(**message))
    bus.send(can.Message(arbitration_id=0x77, data=b"\x77", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(bus, 1)] == [0x77]
    assert device.received() == [(0, "077#77")]


def test_send_without_a_connection_raises_can_operation_error(make_bus):
    bus = make_bus(channel=0, listen_port=free_port())  # server mode, no device connected
    with pytest.raises(can.CanOperationError, match="no connection"):
        bus.send(can.Message(arbitration_id=1, data=b"", is_extended_id=False))


def test_constructor_arguments(sim, make_bus):
    device = sim("--type", "47")
    # Keywords that python-can's tools pass are accepted and ignored.
    bus = make_bus(channel="3", host="localhost", port=str(device.port), fd=True, single_handle=True,
                   receive_own_messages=False)
    assert bus.channel == 3
    assert bus.channel_info == f"canwire client of 127.0.0.1:{device.port}, device 47/0, channel 3"
    bus.send(can.Message(arbitration_id=0x33, data=b"", is_extended_id=False))
    assert [m.channel for m in recv_all(bus, 1)] == [3]

    for kwargs, error in [
        (dict(channel=2, device_type=36, host="127.0.0.1", port=device.port), ValueError),  # 2 channels
        (dict(channel="can4", host="127.0.0.1", port=device.port), ValueError),
        (dict(channel=0), ValueError),                                     # neither mode
        (dict(channel=0, host="127.0.0.1", port=device.port, listen_port=5000), ValueError),
        (dict(channel=0, host="127.0.0.1"), ValueError),                   # no port
        (dict(channel=0, host="127.0.0.1", port=70000), ValueError),
        (dict(channel=0, device_index=1, host="127.0.0.1", port=free_port()), can.CanInitializationError),
    ]:
        with pytest.raises(error):
            make_bus(**kwargs)


def test_bitrate_is_warned_about_once(sim):
    # A fresh interpreter, so that no earlier test has used up the warning.
    device = sim()
    code = (f"import can, logging\nlogging.basicConfig()\n"
            f"for channel in (0, 1, 0):\n"
            f"    can.Bus(interface='canwire', channel=channel, host='127.0.0.1', port={device.port},"
            f" bitrate=500000).shutdown()\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("cannot set the bit rate") == 1, result.stderr
