"""Errors that say why: a start the library refuses raises CanInitializationError
with the library's own reason (refused, no answer, a port in use); a keyword
with a bad value is refused before anything is opened, with a message naming
it; the channel forms the tool takes; filters checked at construction and by
set_filters; the configurations known without the network (CANWIRE_DEVICE);
the package's type hints.
Threading: the test thread.
"""

import importlib.resources
import socket

import can
import pytest

from canwire import CanwireBus

from conftest import free_port, recv_all


def test_a_refused_connection_says_so(make_bus):
    port = free_port()
    with pytest.raises(can.CanInitializationError) as raised:
        make_bus(channel=0, host="127.0.0.1", port=port)
    assert str(raised.value) == f"canwire: channel 0 of device 47/0 did not start: connection refused by 127.0.0.1:{port}"


def test_a_connect_without_an_answer_says_so(make_bus):
    # A listener whose accept queue is full drops the next connect's SYN, so
    # the connect gets no answer within the library's connect time-out.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    port = server.getsockname()[1]
    fillers = []
    try:
        for _ in range(8):
            filler = socket.socket()
            filler.settimeout(0.3)
            fillers.append(filler)
            try:
                filler.connect(("127.0.0.1", port))
            except OSError:
                break
        else:
            pytest.skip("the listener's accept queue never filled")
        with pytest.raises(can.CanInitializationError, match=f"did not start: no answer from 127.0.0.1:{port} in "
                                                            r"\d+ ms"):
            make_bus(channel=0, host="127.0.0.1", port=port)
    finally:
        for filler in fillers:
            filler.close()
        server.close()


def test_a_port_in_use_in_server_mode_says_so(make_bus):
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        with pytest.raises(can.CanInitializationError, match=f"did not start: cannot listen on (port )?.*{port}"):
            make_bus(channel=0, listen_port=port)
    finally:
        taken.close()


BAD_KEYWORDS = [
    # keywords, what the message says
    (dict(host=12345, port=4001), "host must be a host name or a dotted address"),
    (dict(host="  ", port=4001), "host must be"),
    # (python-can's own configuration check refuses a port that is no number.)
    (dict(listen_port="http"), "listen_port must be a whole number from 1 to 65535, not 'http'"),
    (dict(listen_port=0), "listen_port must be a whole number"),
    (dict(host="127.0.0.1", port=True), "port must be a whole number"),
    (dict(host="127.0.0.1", listen_port=4001), "not both"),
    (dict(host="127.0.0.1"), "host= needs port="),
    (dict(channel="can4"), r"channel must be 0 to 3 or can0, can1, can2, can3 \(the device has 4 channels\)"),
    (dict(channel="vcan0"), "channel must be 0 to 3"),
    (dict(channel=2, device_type=36), r"channel must be 0 to 1 or can0, can1 \(the device has 2 channels\)"),
    (dict(channel=1.0), "channel must be"),
    (dict(channel=True), "channel must be"),
    (dict(can_filters={"can_id": 1, "can_mask": 1}), "can_filters must be a list of dicts"),
    (dict(can_filters="123:7FF"), "can_filters must be a list of dicts"),
    (dict(can_filters=[0x123]), r"can_filters\[0\] must be a dict with can_id and can_mask, not 291"),
    (dict(can_filters=[{"can_id": 0x123}]), r"can_filters\[0\] lacks can_mask"),
    (dict(can_filters=[{"can_id": 1, "can_mask": 1}, {"id": 1, "can_mask": 1}]),
     r"can_filters\[1\] has unknown keys id"),
    (dict(can_filters=[{"can_id": -1, "can_mask": 0x7FF}]), r"can_filters\[0\]\['can_id'\] must be a whole number"),
    (dict(can_filters=[{"can_id": "0x123", "can_mask": 0x7FF}]), r"\['can_id'\] must be a whole number"),
    (dict(can_filters=[{"can_id": 1, "can_mask": 1 << 32}]), r"\['can_mask'\] must be a whole number"),
    (dict(can_filters=[{"can_id": 1, "can_mask": 1, "extended": "yes"}]), r"\['extended'\] must be True or False"),
    (dict(receive_own_messages="maybe"), "receive_own_messages must be True or False"),
    (dict(rx_queue_size=0), "rx_queue_size must be a whole number from 1"),
    (dict(device_type=-1), "device_type must be a whole number"),
]


@pytest.mark.parametrize("keywords, message", BAD_KEYWORDS, ids=[str(k) for k, _ in BAD_KEYWORDS])
def test_bad_keywords_are_refused_before_anything_opens(sim, make_bus, keywords, message):
    device = sim()
    where = dict(keywords)
    if "host" not in where and "listen_port" not in where:
        where.update(host="127.0.0.1", port=device.port)
    with pytest.raises(ValueError, match=message):
        make_bus(**where)
    assert "open" not in device.output()  # no connection was made


def test_the_device_from_the_environment(sim, make_bus, monkeypatch):
    assert CanwireBus._detect_available_configs() == []
    assert [c for c in can.detect_available_configs("canwire")] == []
    device = sim("--type", "47")
    monkeypatch.setenv("CANWIRE_DEVICE", f"127.0.0.1:{device.port}")
    configs = can.detect_available_configs("canwire")
    assert [dict(c) for c in configs] == [{"interface": "canwire", "channel": n, "host": "127.0.0.1",
                                           "port": device.port} for n in range(4)]
    bus = make_bus(channel="can3")  # no host, port or listen_port: the environment's device
    assert bus.channel == 3 and bus.channel_info == f"canwire client of 127.0.0.1:{device.port}, device 47/0, channel 3"
    bus.send(can.Message(arbitration_id=0x33, data=b"", is_extended_id=False))
    assert [m.channel for m in recv_all(bus, 1)] == [3]
    monkeypatch.setenv("CANWIRE_DEVICE", "127.0.0.1")
    assert CanwireBus._detect_available_configs() == []
    with pytest.raises(ValueError, match="CANWIRE_DEVICE='127.0.0.1' must be HOST:PORT"):
        make_bus(channel=0)


def test_channel_forms_and_set_filters(sim, make_bus):
    device = sim("--type", "47")
    for given, number in (("can0", 0), ("CAN1", 1), (" 2 ", 2), (3, 3), (None, 0)):
        bus = make_bus(channel=given, host="127.0.0.1", port=device.port)
        assert bus.channel == number
        bus.shutdown()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port,
                   can_filters=[{"can_id": 0x10, "can_mask": 0x7FF}])
    with pytest.raises(ValueError, match="lacks can_mask"):
        bus.set_filters([{"can_id": 0x20}])
    assert bus.filters == [{"can_id": 0x10, "can_mask": 0x7FF}]  # the filters in force stay
    bus.send(can.Message(arbitration_id=0x20, data=b"", is_extended_id=False))
    bus.send(can.Message(arbitration_id=0x10, data=b"", is_extended_id=False))
    assert [m.arbitration_id for m in recv_all(bus, 1)] == [0x10]


def test_the_package_carries_type_hints():
    assert importlib.resources.files("canwire").joinpath("py.typed").is_file()
    assert CanwireBus.__init__.__annotations__["receive_own_messages"] in (bool, "bool")
