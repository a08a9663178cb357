"""canwire hub with python-can: a CanwireBus (python-can's canwire interface), a
canwire CLI host and python-can's socketcand interface of both versions (Debian's
4.1.0 and 4.6.1), all unchanged, on one hub in front of canwire-sim. Each sees the
others' frames and never its own; "never its own" is shown by a later frame
arriving first, not by a sleep.
Threading: the test thread; the simulator, the hub and the two socketcand peers
are processes of their own.
Environment: CANWIRE_SIM, CANWIRE_CLI, CANWIRE_LIBRARY, CANWIRE_PYCAN46 (the
4.6.1 folder).
"""

import json
import os
import subprocess

import can
import pytest

from hub_harness import CLI, hub_before_sim, python_process, wait_for

PYCAN46 = os.environ.get("CANWIRE_PYCAN46", "")


class Peer:
    """A socketcand_peer.py process: one socketcand bus of one python-can version."""

    def __init__(self, port, channel, pythonpath=None):
        self.process = python_process("socketcand_peer.py", ["127.0.0.1", str(port), channel], pythonpath)
        ready = self.read()
        self.version = ready["ready"]
        self.origin = ready["from"]

    def read(self):
        line = self.process.stdout.readline()
        assert line, "the socketcand peer ended"
        return json.loads(line)

    def call(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self.read()

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()


@pytest.fixture
def hub(tmp_path):
    with hub_before_sim(tmp_path, ["--no-echo", "--type", "47", "--error", "e1:04", "--start-delay", "0",
                                   "--inject-every", "300"]) as ports:
        yield ports


def frames_of(got):
    return [(entry[0], entry[2]) for entry in got if not entry[3]]


def test_hosts_and_both_socketcand_versions_share_the_bus(hub):
    serve, socketcand, log = hub
    old = Peer(socketcand, "can0")
    new = Peer(socketcand, "can0", PYCAN46)
    bus = can.Bus(interface="canwire", channel=0, host="127.0.0.1", port=serve)
    try:
        assert old.origin.startswith("/usr/lib/python3/"), old.origin
        assert os.path.realpath(new.origin).startswith(os.path.realpath(PYCAN46)), new.origin
        assert wait_for(log, r"(?s)(connected.*){4}")

        # 4.6.1 sends: the canwire bus and 4.1.0 get it; 4.6.1 does not.
        assert new.call(op="send", id=0x123, ext=False, data="1122")["sent"]
        message = bus.recv(10)
        while message is not None and message.is_error_frame:
            message = bus.recv(10)
        assert message is not None and message.arbitration_id == 0x123 and bytes(message.data) == b"\x11\x22"
        assert (0x123, "1122") in frames_of(old.call(op="until", id=0x123, seconds=10)["got"])

        # 4.1.0 sends an extended frame: the canwire bus and 4.6.1 get it.
        assert old.call(op="send", id=0x12345678, ext=True, data="ab")["sent"]
        got = new.call(op="until", id=0x12345678, seconds=10)["got"]
        assert [0x12345678, True, "ab", False] in got
        assert 0x123 not in [entry[0] for entry in got], "4.6.1 received its own frame back"
        message = bus.recv(10)
        while message is not None and message.is_error_frame:
            message = bus.recv(10)
        assert message.arbitration_id == 0x12345678 and message.is_extended_id

        # The canwire bus and a CLI host send: both socketcand clients get both; the
        # canwire bus gets the CLI's frame first, not its own.
        bus.send(can.Message(arbitration_id=0x456, is_extended_id=False, data=b"\x01"))
        subprocess.run([CLI, "send", "--port", str(serve), "457#02"], check=True, timeout=20)
        for peer in (old, new):
            got = frames_of(peer.call(op="until", id=0x457, seconds=10)["got"])
            assert (0x456, "01") in got and (0x457, "02") in got, (peer.origin, got)
            assert 0x12345678 not in [frame[0] for frame in got], (peer.origin, got)
        message = bus.recv(10)
        while message is not None and message.is_error_frame:
            message = bus.recv(10)
        assert message.arbitration_id == 0x457, "the canwire bus received its own frame back"

        # The device's error events reach 4.6.1 as error frames.
        got = new.call(op="error", seconds=10)["got"]
        assert got and got[-1][3], got
    finally:
        bus.shutdown()
        old.close()
        new.close()
