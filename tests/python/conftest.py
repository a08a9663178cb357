"""Fixtures of the Python suite: the simulated device (canwire-sim) as a
subprocess on loopback, a bus factory that shuts every bus down, bounded waits.
Threading: the test thread; each simulator is a process of its own whose output
goes to a file that the tests read back (its -v recorder lines).

Environment (set by tests/python/CMakeLists.txt): CANWIRE_LIBRARY (the built
shared object), CANWIRE_SIM (canwire-sim), CANWIRE_SOURCE_DIR, CANWIRE_CC; and
PYTHONPATH for the run under python-can 4.6.1 (its package reports Debian's
version number, so the header line names the folder it came from and whether
send_periodic has the newer parameters).
"""

import inspect
import os
import re
import signal
import socket
import subprocess
import sys
import time

import can
import pytest

SIM = os.environ.get("CANWIRE_SIM", "")
LIBRARY = os.environ.get("CANWIRE_LIBRARY", "")


# python-can 4.2 and later: send_periodic(..., autostart, modifier_callback).
CURRENT_PYTHON_CAN = "modifier_callback" in inspect.signature(can.BusABC.send_periodic).parameters


def pytest_report_header(config):
    kind = "4.2 or later (autostart, modifier_callback)" if CURRENT_PYTHON_CAN else "4.1"
    return f"python-can {kind} from {os.path.dirname(can.__file__)}"


@pytest.fixture(autouse=True)
def no_default_device(monkeypatch):
    """No test picks up a CANWIRE_DEVICE of the environment that runs the suite."""
    monkeypatch.delenv("CANWIRE_DEVICE", raising=False)


def wait_until(predicate, seconds=10.0, step=0.02):
    """Polls `predicate` until it returns a true value (which is returned) or the
    time is up (None)."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def free_port():
    """A local port that was free a moment ago (bind port 0, read it back, close):
    server mode listens on a port the test must know in advance."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# "canwire-sim: connection 1 can0 123#1122" -> (0, "123#1122")
_RECORD = re.compile(r"^canwire-sim: connection \d+ can(\d+) (\S+)$")


class Sim:
    """One canwire-sim process. listen=True: it listens on 127.0.0.1 (port 0, or
    `port` to come back on the same one); otherwise the arguments say where to connect."""

    def __init__(self, tmp_path, name, args, listen=True, port=0):
        self.out_path = tmp_path / f"{name}.out"
        self.port = None
        command = [SIM, "-v"]
        if listen:
            port_file = tmp_path / f"{name}.port"
            command += ["--listen", f"127.0.0.1:{port}", "--port-file", str(port_file)]
        command += list(args)
        self._out = open(self.out_path, "w")
        self.process = subprocess.Popen(command, stdout=self._out, stderr=subprocess.STDOUT)
        if listen:
            text = wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 10)
            assert text, f"canwire-sim did not write its port:\n{self.output()}"
            self.port = int(text)

    def output(self):
        return self.out_path.read_text()

    def received(self):
        """(channel, frame text) for every frame the simulator received, in order."""
        records = []
        for line in self.output().splitlines():
            match = _RECORD.match(line)
            if match:
                records.append((int(match.group(1)), match.group(2)))
        return records

    def wait_received(self, count, seconds=10.0):
        return wait_until(lambda: len(self.received()) >= count and self.received(), seconds) or self.received()

    def stop(self):
        """Ctrl-C, bounded wait (the summary line is then written); returns the output."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self._out.close()
        return self.output()

    def wait_exit(self, seconds=15.0):
        self.process.wait(seconds)
        self._out.close()
        return self.output()


@pytest.fixture
def sim(tmp_path):
    """sim(*args, name=..., listen=True, port=0) starts a simulator; all are
    stopped at the end of the test."""
    started = []

    def start(*args, name=None, listen=True, port=0):
        s = Sim(tmp_path, name or f"sim{len(started)}", args, listen, port)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def make_bus():
    """make_bus(**kwargs) -> can.Bus(interface="canwire", ...); every bus made is
    shut down at the end of the test."""
    buses = []

    def make(**kwargs):
        bus = can.Bus(interface="canwire", **kwargs)
        buses.append(bus)
        return bus

    yield make
    for bus in buses:
        bus.shutdown()


def recv_all(bus, count, seconds=10.0, step=0.5):
    """Up to `count` messages from `bus`, stopping at the first gap of `step` s
    once the overall time is up."""
    messages = []
    deadline = time.monotonic() + seconds
    while len(messages) < count and time.monotonic() < deadline:
        msg = bus.recv(step)
        if msg is not None:
            messages.append(msg)
    return messages


def venv_python():
    """The interpreter running the suite (the venv's, where canwire is installed)."""
    return sys.executable
