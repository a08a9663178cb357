"""The connection seen through python-can: a can.Notifier with a BufferedReader,
the simulator restarting under a running Notifier (the library reconnects and
recv goes on), a periodic task across a restart, a send's timeout against a
device that stops reading, and server mode with the simulator connecting to the
library.
Threading: the test thread and the Notifier's reader thread.
"""

import socket
import threading
import time

import can
import pytest

from canwire import vci

from conftest import free_port, recv_all, wait_until


def test_notifier_with_a_buffered_reader(sim, make_bus):
    device = sim("--no-echo", "--channels", "0", "--rate", "0", "--count", "2000", "-I", "i", "-D", "i",
                 "--start-delay", "100")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.1)
    try:
        got = []
        deadline = time.monotonic() + 15
        while len(got) < 2000 and time.monotonic() < deadline:
            msg = reader.get_message(0.5)
            if msg is not None:
                got.append(msg)
    finally:
        notifier.stop()
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(n % 0x800, n.to_bytes(8, "little"))
                                                                for n in range(2000)]
    assert notifier.exception is None


def test_recv_goes_on_after_the_simulator_restarts(sim, make_bus):
    first = sim(name="first")
    port = first.port
    bus = make_bus(channel=0, host="127.0.0.1", port=port)
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.05)
    try:
        bus.send(can.Message(arbitration_id=0x1, data=b"\x01", is_extended_id=False))
        before = reader.get_message(5)
        assert before is not None and before.arbitration_id == 0x1

        first.stop()
        time.sleep(0.3)  # the Notifier keeps calling recv while nothing is there
        second = sim(name="second", port=port)

        # The library reconnects by itself (about once a second); until then a
        # send is refused, never recv.
        def send_once():
            try:
                bus.send(can.Message(arbitration_id=0x2, data=b"\x02", is_extended_id=False))
                return True
            except can.CanOperationError:
                return False

        assert wait_until(send_once, 10, step=0.1), "no reconnection within 10 s"
        after = reader.get_message(5)
        assert after is not None and after.arbitration_id == 0x2
        # A new connection anchors its clock again: the simulator's stamps
        # restarted from 0, yet the time is now, not before the first frame.
        assert after.timestamp > before.timestamp and abs(after.timestamp - time.time()) < 2.0
        assert notifier.exception is None
        assert second.received() == [(0, "002#02")]
    finally:
        notifier.stop()


def test_server_mode_with_the_simulator_connecting(sim, make_bus):
    port = free_port()
    bus = make_bus(channel=1, listen_port=port, device_type=36)
    assert bus.channel_info == f"canwire server on port {port}, device 36/0, channel 1"
    with pytest.raises(can.CanOperationError):  # no device connected yet
        bus.send(can.Message(arbitration_id=0x5, data=b"", is_extended_id=False))
    device = sim("--connect", f"127.0.0.1:{port}", "--type", "36", listen=False)

    def send_once():
        try:
            bus.send(can.Message(arbitration_id=0x5A5, data=b"\xa5\x5a", is_extended_id=False))
            return True
        except can.CanOperationError:
            return False

    assert wait_until(send_once, 10, step=0.1), f"the simulator did not connect:\n{device.output()}"
    echoes = recv_all(bus, 1)
    assert [(m.channel, m.arbitration_id, bytes(m.data)) for m in echoes] == [(1, 0x5A5, b"\xa5\x5a")]
    assert device.wait_received(1) == [(1, "5A5#A55A")]


def test_link_status_and_the_warnings_of_a_drop_and_a_return(sim, make_bus, caplog):
    first = sim(name="first")
    port = first.port
    bus = make_bus(channel=0, host="127.0.0.1", port=port)
    status = bus.link_status
    assert status.state == "connected"
    assert status.connections_made == 1 and status.connections_lost == 0
    assert status.last_error == 0 and status.reason == ""
    assert abs(status.last_change - time.time()) < 600
    with pytest.raises(AttributeError):
        bus.link_status = None  # read-only

    caplog.set_level("WARNING", logger="can.canwire")
    bus.recv(0)  # the first look: the baseline
    first.stop()
    assert wait_until(lambda: bus.link_status.connections_lost == 1, 10)
    assert bus.link_status.reason == f"connection closed by 127.0.0.1:{port}"
    second = sim(name="second", port=port)
    assert wait_until(lambda: bus.link_status.connections_made == 2, 10)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not any("link back" in r.getMessage() for r in caplog.records):
        bus.recv(0.05)
    messages = [r.getMessage() for r in caplog.records if r.name == "can.canwire"]
    assert any("link lost" in m and f"connection closed by 127.0.0.1:{port}" in m for m in messages), messages
    assert any("link back" in m for m in messages), messages
    second.stop()
def test_send_periodic_keeps_its_schedule_across_a_restart(sim, make_bus):
    first = sim("--no-echo", name="first")
    port = first.port
    bus = make_bus(channel=0, host="127.0.0.1", port=port)
    task = bus.send_periodic(can.Message(arbitration_id=0x321, data=b"\x01", is_extended_id=False), 0.02)
    try:
        assert wait_until(lambda: len(first.received()) >= 5), "no periodic frames before the restart"
        first.stop()
        assert wait_until(lambda: bus.periodic_skipped > 0, 10), "no frame was skipped while the device was away"
        second = sim("--no-echo", name="second", port=port)
        assert wait_until(lambda: len(second.received()) >= 5, 15), "the task did not go on after the reconnection"
        assert task.thread.is_alive()
        task.modify_data(can.Message(arbitration_id=0x321, data=b"\x02", is_extended_id=False))
        assert wait_until(lambda: (0, "321#02") in second.received(), 10), "modify_data had no effect"
    finally:
        task.stop()
    count = len(second.received())
    time.sleep(0.3)
    assert len(second.received()) <= count + 1  # stopped (one frame may have been under way)


def _stalled_device(make_bus, device_index):
    """A bus on a device that accepts and never reads (once the socket buffers are
    full, a write blocks until the library's 5 s write bound), and a thread that keeps
    transmitting to it until a batch blocks; returns (bus, close, blocked) where
    blocked() says that a transmit has been blocked for over 0.5 s."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(10)
    bus = make_bus(channel=0, host="127.0.0.1", port=server.getsockname()[1], device_index=device_index)
    peer, _ = server.accept()
    frames = (vci.CanFrame * 60)()
    stop = threading.Event()
    since = []

    def fill():
        while not stop.is_set():
            since.append(time.monotonic())
            if bus._lib.VCI_Transmit(bus._type, bus._index, 0, frames, 60) != 60:
                return

    threading.Thread(target=fill, daemon=True).start()

    def blocked():
        return bool(since) and time.monotonic() - since[-1] > 0.5

    def close():
        stop.set()
        peer.close()
        server.close()
    return bus, close, blocked


def test_a_bus_opens_and_shuts_down_while_another_devices_transmit_blocks(sim, make_bus):
    _, close, blocked = _stalled_device(make_bus, device_index=7)
    try:
        assert wait_until(blocked, 20), "the device's buffers never filled"
        device = sim()
        started = time.monotonic()
        bus = make_bus(channel=0, host="127.0.0.1", port=device.port, device_index=8)
        bus.send(can.Message(arbitration_id=0x7, data=b"\x07", is_extended_id=False))
        assert [m.arbitration_id for m in recv_all(bus, 1)] == [0x7]
        bus.shutdown()
        # The blocked transmit holds its write for up to 5 s; the other device's
        # open, echo and shutdown do not wait for it.
        assert time.monotonic() - started < 3.0
        assert blocked(), "the transmit ended before the check"
    finally:
        close()


def test_send_with_a_timeout_to_a_device_that_stops_reading(make_bus):
    bus, close, blocked = _stalled_device(make_bus, device_index=0)
    try:
        msg = can.Message(arbitration_id=0x55, data=b"\x01\x02", is_extended_id=False)
        assert wait_until(blocked, 20), "the device's buffers never filled"
        started = time.monotonic()
        with pytest.raises(can.CanOperationError):
            bus.send(msg, timeout=0.05)
        assert time.monotonic() - started < 2.0  # not the 5 s write bound
    finally:
        close()


def test_a_timed_send_is_handed_over_at_once_when_the_device_reads(sim, make_bus):
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    for n in range(50):
        bus.send(can.Message(arbitration_id=n, data=bytes([n]), is_extended_id=False), timeout=2.0)
    assert [m.arbitration_id for m in recv_all(bus, 50)] == list(range(50))


def test_flush_tx_buffer_calls_back_the_timed_sends_still_waiting(make_bus):
    bus, close, blocked = _stalled_device(make_bus, device_index=0)
    bus.flush_tx_buffer()  # nothing waits yet: nothing to do, no error
    errors = {}

    def send(name):
        try:
            bus.send(can.Message(arbitration_id=0x66, data=b"", is_extended_id=False), timeout=8.0)
        except can.CanOperationError as error:
            errors[name] = str(error)

    first = threading.Thread(target=send, args=("first",))
    second = threading.Thread(target=send, args=("second",))
    try:
        assert wait_until(blocked, 20), "the device's buffers never filled"
        first.start()  # its transmit begins and blocks behind the full buffers
        assert wait_until(lambda: bus._sender is not None and not bus._sender._jobs, 5)
        second.start()  # it waits for its turn
        assert wait_until(lambda: len(bus._sender._jobs) == 1, 5)
        bus.flush_tx_buffer()
        second.join(5)
        assert not second.is_alive() and "discarded by flush_tx_buffer" in errors["second"]
    finally:
        close()
        first.join(15)
        second.join(15)
