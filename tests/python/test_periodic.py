"""send_periodic under every python-can 4.x: the duration (no frame at or after
its end), the modifier before each period's frame, autostart=False and start(),
stop and restart, the task's thread joined by stop and by shutdown. The frames
are watched from a second bus on the same channel, which receives each as it is
sent (stamped with the moment it was sent). The task across a reconnection is in
test_connection.py.
python-can 4.1's send_periodic has no autostart or modifier_callback: there the
tests call the hook python-can 4.2 and later call, _send_periodic_internal, with
the same arguments.
Threading: the test thread; each task runs a thread of its own.
"""

import time

import can
import pytest

from conftest import CURRENT_PYTHON_CAN, recv_all, wait_until


def periodic(bus, msg, period, duration=None, autostart=True, modifier_callback=None):
    if CURRENT_PYTHON_CAN:
        return bus.send_periodic(msg, period, duration, autostart=autostart, modifier_callback=modifier_callback)
    if autostart and modifier_callback is None:
        return bus.send_periodic(msg, period, duration)
    return bus._send_periodic_internal([msg], period, duration, autostart, modifier_callback)


@pytest.fixture
def pair(sim, make_bus):
    device = sim("--no-echo")
    sender = make_bus(channel=0, host="127.0.0.1", port=device.port)
    watcher = make_bus(channel=0, host="127.0.0.1", port=device.port)
    return device, sender, watcher


def test_a_duration_ends_the_task_before_its_end(pair):
    _, sender, watcher = pair
    for period, duration in ((0.01, 0.05), (0.02, 0.3)):
        started = time.time()
        task = sender.send_periodic(can.Message(arbitration_id=0x100, data=b"\x01", is_extended_id=False), period,
                                    duration)
        assert wait_until(lambda: not task.thread.is_alive(), 10), "the task did not end"
        ended = time.time()
        got = recv_all(watcher, 1000, seconds=0.5, step=0.2)
        assert 1 <= len(got) <= round(duration / period) + 1, (period, duration, len(got))
        # The frames span less than the duration (none goes out at or after its end).
        assert started <= got[0].timestamp and got[-1].timestamp <= ended
        assert got[-1].timestamp - got[0].timestamp <= duration
        assert task not in sender._periodic_tasks  # it took itself off the bus's list


def test_the_modifier_runs_before_each_periods_frame(pair):
    _, sender, watcher = pair
    calls = []

    def count_up(msg):
        calls.append(msg.data[0])
        msg.data[0] = (msg.data[0] + 1) % 256

    task = periodic(sender, can.Message(arbitration_id=0x200, data=b"\x00\xAA", is_extended_id=False), 0.01,
                    modifier_callback=count_up)
    try:
        got = recv_all(watcher, 20)
    finally:
        task.stop()
    assert [bytes(m.data) for m in got] == [bytes((n, 0xAA)) for n in range(1, 21)]
    assert calls[:20] == list(range(20))


def test_autostart_false_waits_for_start_and_a_stopped_task_starts_again(pair):
    _, sender, watcher = pair
    task = periodic(sender, can.Message(arbitration_id=0x300, data=b"\x03", is_extended_id=False), 0.01,
                    autostart=False)
    assert watcher.recv(0.3) is None and task.thread is None
    task.start()
    assert len(recv_all(watcher, 5)) == 5
    task.stop()
    assert not task.thread.is_alive()  # joined by stop
    recv_all(watcher, 1000, seconds=0.3, step=0.2)  # what was under way
    assert watcher.recv(0.3) is None
    task.start()
    assert len(recv_all(watcher, 5)) == 5
    task.stop()


def test_shutdown_stops_and_joins_the_tasks(sim, make_bus):
    device = sim("--no-echo")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    tasks = [bus.send_periodic(can.Message(arbitration_id=0x400 + n, data=b"", is_extended_id=False), 0.01)
             for n in range(3)]
    assert wait_until(lambda: len(device.received()) >= 6)
    bus.shutdown()
    assert not any(task.thread.is_alive() for task in tasks)
    count = len(device.received())
    time.sleep(0.2)
    assert len(device.received()) == count


def test_a_frame_the_device_cannot_carry_ends_the_task(pair):
    _, sender, _ = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x800, data=b"", is_extended_id=False), 0.01)
    assert wait_until(lambda: not task.thread.is_alive(), 5)
    with pytest.raises(ValueError, match="period"):
        sender.send_periodic(can.Message(arbitration_id=0x1, data=b"", is_extended_id=False), 0)
