"""Several buses on one channel of one device, as SocketCAN sockets on one
interface: each receives every frame of the channel through its own filters,
into a queue of its own; a frame one sends is received by the others (is_rx
True) and by itself only with receive_own_messages (is_rx False); a bus read
slowly loses its own oldest frames and delays nobody; one shut down leaves the
others running; buses opened, read and shut down from several threads.
Threading: the test thread, plus the threads a test starts (each owns its buses).

The simulator generates the traffic (-I i -D i: frame n has id n mod 0x800 and n
in its 8 data bytes). The library queues what arrives until a bus reads, so
buses made before the first recv all see the whole stream.
"""

import threading

import can
import pytest

from conftest import recv_all, wait_until

GENERATED = ["--no-echo", "--channels", "0", "--rate", "0", "-I", "i", "-D", "i", "--start-delay", "300"]


def numbers(messages):
    return [int.from_bytes(m.data, "little") for m in messages]


def test_every_bus_of_the_channel_receives_every_frame(sim, make_bus):
    device = sim(*GENERATED, "--count", "300")
    buses = [make_bus(channel=0, host="127.0.0.1", port=device.port) for _ in range(3)]
    other_channel = make_bus(channel=1, host="127.0.0.1", port=device.port)
    got = [recv_all(bus, 300) for bus in buses]
    for messages in got:
        assert numbers(messages) == list(range(300))
        assert all(m.channel == 0 and m.is_rx for m in messages)
        times = [m.timestamp for m in messages]
        assert times == sorted(times)
    # Copies of their own: a change to one bus's message shows in no other.
    for a, b in ((0, 1), (1, 2), (0, 2)):
        assert all(x is not y and x.data is not y.data for x, y in zip(got[a], got[b]))
    got[0][0].data[0] ^= 0xFF
    assert got[1][0].data[0] == got[2][0].data[0] != got[0][0].data[0]
    assert other_channel.recv(0.2) is None


def test_a_frame_sent_is_received_by_the_other_buses_and_own_messages_by_request(sim, make_bus):
    device = sim("--no-echo")
    plain, other = (make_bus(channel=0, host="127.0.0.1", port=device.port) for _ in range(2))
    own = make_bus(channel="can0", host="127.0.0.1", port=device.port, receive_own_messages=True)
    elsewhere = make_bus(channel=1, host="127.0.0.1", port=device.port)

    plain.send(can.Message(arbitration_id=0x123, data=b"\x11\x22", is_extended_id=False))
    own.send(can.Message(arbitration_id=0x1ABCDE, is_remote_frame=True, dlc=3, is_extended_id=True))
    expected = [(0x123, False, False, 2, b"\x11\x22"), (0x1ABCDE, True, True, 3, b"")]

    def seen(bus, count):
        got = [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data), m.is_rx, m.channel)
               for m in recv_all(bus, count, seconds=5)]
        assert bus.recv(0.1) is None
        return got

    assert seen(other, 2) == [(*e, True, 0) for e in expected]
    assert seen(own, 2) == [(*expected[0], True, 0), (*expected[1], False, 0)]  # its own: is_rx False
    assert seen(plain, 1) == [(*expected[1], True, 0)]  # not its own frame
    assert elsewhere.recv(0.1) is None
    assert device.wait_received(2) == [(0, "123#1122"), (0, "001ABCDE#R3")]
    # A timed send and a periodic frame are looped back as well.
    plain.send(can.Message(arbitration_id=0x7, data=b"\x07", is_extended_id=False), timeout=2.0)
    task = plain.send_periodic(can.Message(arbitration_id=0x8, data=b"\x08", is_extended_id=False), 0.05)
    try:
        ids = [m.arbitration_id for m in recv_all(other, 3, seconds=5)]
    finally:
        task.stop()
    assert ids == [0x7, 0x8, 0x8]


def test_each_bus_has_its_own_filters(sim, make_bus):
    device = sim(*GENERATED, "--count", "300")
    every = make_bus(channel=0, host="127.0.0.1", port=device.port)
    some = make_bus(channel=0, host="127.0.0.1", port=device.port,
                    can_filters=[{"can_id": 0x10, "can_mask": 0x7F0, "extended": False}, {"can_id": 0x100,
                                                                                         "can_mask": 0x7FF}])
    none = make_bus(channel=0, host="127.0.0.1", port=device.port,
                    can_filters=[{"can_id": 0x10, "can_mask": 0x7F0, "extended": True}])
    assert numbers(recv_all(every, 300)) == list(range(300))
    assert numbers(recv_all(some, 17, seconds=3)) == list(range(0x10, 0x20)) + [0x100]
    assert none.recv(0.2) is None
    # A frame looped back passes the same filters; set_filters changes them.
    none.set_filters([{"can_id": 0x5, "can_mask": 0x7FF}])
    every.send(can.Message(arbitration_id=0x10, data=b"\x01", is_extended_id=False))
    every.send(can.Message(arbitration_id=0x5, data=b"\x02", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(some, 1, seconds=3)] == [0x10]
    assert [m.arbitration_id for m in recv_all(none, 1, seconds=3)] == [0x5]


def test_a_slow_bus_loses_its_own_oldest_frames_and_delays_nobody(sim, make_bus):
    device = sim(*GENERATED, "--count", "2000")
    fast = make_bus(channel=0, host="127.0.0.1", port=device.port)
    slow = make_bus(channel=0, host="127.0.0.1", port=device.port, rx_queue_size=50)
    assert numbers(recv_all(fast, 2000)) == list(range(2000))
    assert fast.rx_dropped == 0
    # The slow bus kept the newest 50, in order, and counted the rest.
    assert numbers(recv_all(slow, 60, seconds=2, step=0.2)) == list(range(1950, 2000))
    assert slow.rx_dropped == 1950 and slow.recv(0.1) is None


def test_shutting_one_bus_down_leaves_the_others_running(sim, make_bus):
    device = sim()
    first, second, third = (make_bus(channel=0, host="127.0.0.1", port=device.port) for _ in range(3))
    first.send(can.Message(arbitration_id=0x1, data=b"\x01", is_extended_id=False))
    # The echo from the device reaches all three; the loopback the other two.
    assert [m.arbitration_id for m in recv_all(second, 2, seconds=3)] == [0x1, 0x1]
    second.shutdown()
    with pytest.raises(can.CanOperationError, match="shut down"):
        second.recv(0)
    third.send(can.Message(arbitration_id=0x3, data=b"\x03", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(first, 3, seconds=5)] == [0x1, 0x3, 0x3]
    assert [m.arbitration_id for m in recv_all(third, 3, seconds=5)] == [0x1, 0x1, 0x3]
    assert first.recv(0.2) is None and third.recv(0) is None
    first.shutdown()
    # The channel stays started and the connection open while one bus is left.
    third.send(can.Message(arbitration_id=0x4, data=b"\x04", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(third, 1, seconds=3)] == [0x4]
    assert "closed" not in device.output()
    third.shutdown()
    assert wait_until(lambda: "closed by the host" in device.output(), 5)
    assert "1 connection;" in device.stop().splitlines()[-1]


def test_state_changes_in_the_order_of_the_messages_on_each_bus(sim, make_bus):
    # 40 frames, then a bus off, all queued before the first recv: a bus's state
    # turns ERROR only when its recv hands out the bus-off frame.
    # (The event goes out when the traffic starts, before the frames on the same
    # stream, so it is queued once they are.)
    device = sim("--no-echo", "--channels", "0", "--rate", "200", "--count", "40", "-I", "i", "-D", "i",
                 "--error", "e4", "--start-delay", "100")
    reader = make_bus(channel=0, host="127.0.0.1", port=device.port)
    idle = make_bus(channel=0, host="127.0.0.1", port=device.port)
    assert wait_until(lambda: reader._lib.VCI_GetReceiveNum(reader._type, reader._index, 0) >= 40, 10)
    states = []
    while True:
        msg = reader.recv(0.5)
        if msg is None:
            break
        states.append(("E" if msg.is_error_frame else "f", reader.state))
        if msg.is_error_frame:
            break
    assert [kind for kind, _ in states] == ["f"] * 40 + ["E"], states
    assert all(state == can.BusState.ACTIVE for _, state in states[:40])
    assert states[-1][1] == can.BusState.ERROR
    assert idle.state == can.BusState.ACTIVE  # it has handed out nothing yet
    assert numbers([m for m in recv_all(idle, 41, seconds=3) if not m.is_error_frame]) == list(range(40))
    assert idle.state == can.BusState.ERROR


def test_buses_of_one_device_from_several_threads(sim, make_bus):
    # Six threads open buses on two channels of one device at once; two of them
    # shut theirs down part-way, the others at the same moment at the end.
    device = sim("--type", "47", "--no-echo", "--channels", "0,1", "--rate", "0", "-I", "i", "-D", "i",
                 "--count", "1000", "--start-delay", "500")
    made = threading.Barrier(6)
    done = threading.Barrier(4)
    results = {}
    errors = []

    def node(name, channel, count):
        try:
            bus = can.Bus(interface="canwire", channel=channel, host="127.0.0.1", port=device.port)
            try:
                made.wait(20)
                results[name] = numbers(recv_all(bus, count, seconds=30))
                if count == 1000:
                    done.wait(30)
            finally:
                bus.shutdown()
        except Exception as error:  # reported by the test thread
            errors.append((name, repr(error)))
            made.abort()
            done.abort()

    plan = {"a0": (0, 1000), "b0": (0, 1000), "c0": (0, 200), "a1": (1, 1000), "b1": (1, 1000), "c1": (1, 200)}
    threads = [threading.Thread(target=node, args=(name, *how)) for name, how in plan.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors and not any(thread.is_alive() for thread in threads), errors
    assert results == {name: list(range(count)) for name, (_, count) in plan.items()}
    assert wait_until(lambda: "closed by the host" in device.output(), 5)
