"""python-can's back-to-back checks (the ones its documentation describes for
every interface: two buses that see each other's frames) against canwire in
three topologies: two buses on one channel of one device (the local loopback),
two hosts on one linked channel of the simulator (two devices, one bus), and the
two linked channels of one device. A third bus with receive_own_messages joins
the second's channel where a check asks for it.
Threading: the test thread; periodic tasks run threads of their own.
"""

import time

import can
import pytest

TIMEOUT = 2.0  # python-can's own suite waits 0.1 s; a loaded machine needs more

TOPOLOGIES = {
    # name: (simulator options, bus 1 keywords, bus 2 keywords)
    "one channel": (["--no-echo"], dict(channel=0), dict(channel=0)),
    "two hosts on a linked channel": (["--link", "0,1"], dict(channel=0, device_index=0),
                                      dict(channel=0, device_index=1)),
    "linked channels": (["--link", "0,1"], dict(channel=0), dict(channel=1)),
}


@pytest.fixture(params=sorted(TOPOLOGIES))
def buses(request, sim, make_bus):
    options, first, second = TOPOLOGIES[request.param]
    device = sim("--type", "36", *options)

    def make(keywords, **more):
        return make_bus(host="127.0.0.1", port=device.port, device_type=36, fd=True, single_handle=True,
                        **keywords, **more)
    bus1, bus2 = make(first), make(second)
    return bus1, bus2, lambda **more: make(second, **more)


def check_received(received, sent):
    assert received is not None, "no message received"
    assert (received.arbitration_id, received.is_extended_id, received.is_remote_frame, received.is_error_frame,
            received.is_fd, received.bitrate_switch, received.dlc) == (
        sent.arbitration_id, sent.is_extended_id, sent.is_remote_frame, sent.is_error_frame, sent.is_fd,
        sent.bitrate_switch, sent.dlc)
    if not sent.is_remote_frame:
        assert bytes(received.data) == bytes(sent.data)


def send_and_receive(bus1, bus2, msg):
    bus1.send(msg)
    check_received(bus2.recv(TIMEOUT), msg)
    assert bus1.recv(0.05) is None  # nothing comes back to its sender
    msg.arbitration_id += 1
    bus2.send(msg)
    check_received(bus1.recv(TIMEOUT), msg)
    assert bus2.recv(0.05) is None


MESSAGES = {
    "standard": dict(is_extended_id=False, arbitration_id=0x100, data=[1, 2, 3, 4, 5, 6, 7, 8]),
    "extended": dict(is_extended_id=True, arbitration_id=0x123456, data=[8, 7, 6, 5, 4, 3, 2, 1]),
    "remote": dict(is_extended_id=False, arbitration_id=0x400, is_remote_frame=True, dlc=0),
    "dlc less than eight": dict(is_extended_id=False, arbitration_id=0x300, data=[4, 5, 6]),
}


@pytest.mark.parametrize("kind", sorted(MESSAGES))
def test_messages_both_ways(buses, kind):
    bus1, bus2, _ = buses
    send_and_receive(bus1, bus2, can.Message(**MESSAGES[kind]))


def test_no_message_and_shutting_down_twice(buses):
    bus1, _, make_third = buses
    assert bus1.recv(0.1) is None
    third = make_third()
    third.shutdown()
    third.shutdown()


def test_timestamps_are_absolute_with_sub_second_resolution_and_keep_intervals(buses):
    bus1, bus2, _ = buses
    bus2.send(can.Message())
    bus2.send(can.Message())
    first, second = bus1.recv(TIMEOUT), bus1.recv(TIMEOUT)
    assert abs(first.timestamp - time.time()) < 1.5
    assert first.timestamp % 1 + second.timestamp % 1 > 0
    time.sleep(0.5)
    sent_at = time.time()
    bus2.send(can.Message())
    third = bus1.recv(TIMEOUT)
    read_at = time.time()
    assert sent_at - 0.005 <= third.timestamp <= read_at + 0.005
    assert third.timestamp - second.timestamp >= 0.45


def test_is_rx_of_received_and_own_messages(buses):
    bus1, bus2, make_third = buses
    bus1.send(can.Message(is_extended_id=False, arbitration_id=0x300, data=[2, 1, 3], is_rx=False))
    assert bus2.recv(TIMEOUT).is_rx
    third = make_third(receive_own_messages=True)
    third.send(can.Message(is_extended_id=False, arbitration_id=0x301, data=[2, 1, 3]))
    own = third.recv(TIMEOUT)
    assert own is not None and own.arbitration_id == 0x301 and not own.is_rx


def test_unique_message_instances(buses):
    bus1, bus2, make_third = buses
    third = make_third(receive_own_messages=True)
    msg = can.Message(is_extended_id=False, arbitration_id=0x300, data=[2, 1, 3])
    third.send(msg)
    got1, got2, got3 = bus1.recv(TIMEOUT), bus2.recv(TIMEOUT), third.recv(TIMEOUT)
    check_received(got1, got2)
    check_received(got2, got3)
    got1.data[0] = 4
    assert got1.data != got2.data and got2.data == got3.data


def test_send_periodic_duration(buses):
    bus1, bus2, _ = buses
    for duration, period in ((0.01, 0.003), (0.1, 0.011), (1, 0.4)):
        bus2.send_periodic(can.Message(), period, duration)
        messages = []
        while True:
            msg = bus1.recv(max(period * 1.25, 0.5))
            if msg is None:
                break
            messages.append(msg)
        assert messages
        assert round(abs(messages[0].timestamp - messages[-1].timestamp), 3) <= duration


def test_fileno_is_not_offered(buses):
    bus1, _, _ = buses
    with pytest.raises(NotImplementedError):
        bus1.fileno()
