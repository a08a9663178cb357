"""canwire-sim --link through python-can: two buses on the linked channels 0 and 1
of one device behave as two nodes of one bus (each receives what the other sends,
stamped by the device, and never its own frame back), and so do two hosts on one
linked channel."""
import can

from conftest import recv_all


def test_linked_channels_are_two_nodes(sim, make_bus):
    device = sim("--type", "36", "--link", "0,1", "--clock-start", "4294960000")
    node0 = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36)
    node1 = make_bus(channel=1, host="127.0.0.1", port=device.port, device_type=36)

    node0.send(can.Message(arbitration_id=0x123, data=b"\x11\x22\x33", is_extended_id=False))
    node1.send(can.Message(arbitration_id=0x1ABCDE, data=b"\x44", is_extended_id=True))
    node0.send(can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=2, is_extended_id=False))

    got1 = recv_all(node1, 2)
    got0 = recv_all(node0, 1)
    assert [(m.channel, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data))
            for m in got1] == [(1, 0x123, False, False, 3, b"\x11\x22\x33"), (1, 0x7FF, False, True, 2, b"")]
    assert [(m.channel, m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got0] == \
        [(0, 0x1ABCDE, True, b"\x44")]
    # Nothing came back to its sender.
    assert node0.recv(0.3) is None and node1.recv(0) is None
    summary = device.stop().splitlines()[-1]
    assert "can0 2, can1 1" in summary and "sent 3 echoes" in summary, summary


def test_two_hosts_on_one_linked_channel_are_two_nodes(sim, make_bus):
    # Two devices (two connections) on channel 0 and one on channel 1 of a
    # simulator with --link 0,1: three nodes of one bus; each receives what the
    # others send, never its own.
    device = sim("--type", "36", "--link", "0,1")
    first = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36, device_index=0)
    second = make_bus(channel=0, host="127.0.0.1", port=device.port, device_type=36, device_index=1)
    third = make_bus(channel=1, host="127.0.0.1", port=device.port, device_type=36, device_index=2)
    for n, bus in enumerate((first, second, third)):
        bus.send(can.Message(arbitration_id=0x100 + n, data=bytes([n]), is_extended_id=False))
    got = {name: sorted(m.arbitration_id for m in recv_all(bus, 2, seconds=5))
           for name, bus in (("first", first), ("second", second), ("third", third))}
    assert got == {"first": [0x101, 0x102], "second": [0x100, 0x102], "third": [0x100, 0x101]}
    assert first.recv(0.3) is None and second.recv(0) is None and third.recv(0) is None
