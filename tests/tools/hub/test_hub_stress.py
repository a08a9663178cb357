"""canwire hub under a crowd, all at once: well-behaved clients of every kind (two
python-can canwire buses, python-can socketcand buses of 4.1.0 and 4.6.1, a CLI
dump) beside misbehaving ones (deaf on both ports, garbage on both protocols,
half-open on both ports, connecting and dropping in a loop, a socketcand client
sending commands out of order, a CLI host flooding). Every well-behaved client
gets every frame of the device's stream and of the other senders in order; the
misbehaving ones are closed or given up as they earn it; the device link never
drops.
Threading: the test thread, and one thread per misbehaving client (joined); the
simulator, the hub, the CLI programs and the python-can buses are processes.
Environment: CANWIRE_SIM, CANWIRE_CLI, CANWIRE_LIBRARY, CANWIRE_PYCAN46.
"""

import json
import os
import random
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from hub_harness import CLI, hub_before_sim, python_process, wait_for

PYCAN46 = os.environ.get("CANWIRE_PYCAN46", "")

SENT_EACH = 40      # frames each well-behaved sender sends
STREAM_ID = 0x0F0   # the device's own stream on channel 0: a little-endian counter
STREAM_RATE = 1000  # its frames a second: enough that python-can's reads cut messages
FLOOD_FRAMES = 100000


class Peer:
    """A stress_peer.py process: one well-behaved bus that also sends."""

    def __init__(self, interface, port, channel, own_id, pythonpath=None):
        self.own_id = own_id
        self.name = "%s %x" % (interface, own_id)
        self.process = python_process("stress_peer.py", [interface, "127.0.0.1", str(port), channel,
                                                         "%x" % own_id, str(SENT_EACH)], pythonpath)
        ready = self.read()
        self.origin = ready["from"]

    def read(self):
        line = self.process.stdout.readline()
        assert line, "the peer %s ended" % self.name
        return json.loads(line)

    def tell(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()

    def finish(self, senders):
        """Every frame it got, once it has the last of each of `senders` (bounded)."""
        others = [peer.own_id for peer in senders if peer is not self]
        self.tell("stop " + (",".join("%x" % i for i in others) or "-"))
        got = self.read()["got"]
        self.process.wait(timeout=20)
        return got

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()


def connect(port, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def read_until(s, text, seconds=10):
    """What the hub sent up to `text` (or up to its close or the bound)."""
    s.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + seconds
    while text.encode() not in data and time.monotonic() < deadline:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def closed_by_hub(s, seconds=15):
    """True once the hub ends the connection (what it still sends is dropped)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class Misbehaving:
    """The misbehaving clients, each on a thread of its own; results by name."""

    def __init__(self, serve, socketcand):
        self.serve, self.socketcand = serve, socketcand
        self.results = {}
        self.deaf = []  # sockets kept open, never read, until the end
        self.stop = threading.Event()
        self.threads = []

    def run(self, name, body):
        def wrapped():
            try:
                self.results[name] = body()
            except Exception as error:  # reported by the assertion on the result
                self.results[name] = "failed: %r" % error
        thread = threading.Thread(target=wrapped, name=name)
        thread.start()
        self.threads.append(thread)

    def join(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(60)
        for s in self.deaf:
            s.close()

    def deaf_device(self):
        self.deaf.append(connect(self.serve, receive_buffer=4096))
        return True

    def deaf_socketcand(self):
        s = connect(self.socketcand, receive_buffer=4096)
        assert "< hi >" in read_until(s, "< hi >")
        s.sendall(b"< open can1 >")
        assert "< ok >" in read_until(s, "< ok >")
        s.sendall(b"< rawmode >")
        self.deaf.append(s)
        return True

    def garbage_device(self):
        # Noise is skipped, never a reason to close: the client stays served (and
        # reads what it is sent) until it leaves.
        s = connect(self.serve)
        noise = random.Random(7).randbytes(20000)
        s.sendall(noise)
        s.settimeout(0.2)
        while not self.stop.is_set():
            try:
                if not s.recv(65536):
                    return "closed by the hub"
            except socket.timeout:
                continue
        s.close()
        return True

    def garbage_socketcand(self):
        s = connect(self.socketcand)
        assert "< hi >" in read_until(s, "< hi >")
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.sendall(b"< frobnicate >")
        answer = read_until(s, "< error")
        s.sendall(b"< frobnicate again >")
        return "< error" in answer and closed_by_hub(s)

    def out_of_order_socketcand(self):
        s = connect(self.socketcand)
        assert "< hi >" in read_until(s, "< hi >")
        s.sendall(b"< rawmode >")  # no bus open yet
        answer = read_until(s, "< error")
        s.sendall(b"< send 123 1 11 >")  # still none
        return "< error" in answer and closed_by_hub(s)

    def half_open_device(self):
        s = connect(self.serve)
        s.shutdown(socket.SHUT_WR)
        return closed_by_hub(s)

    def half_open_socketcand(self):
        s = connect(self.socketcand)
        assert "< hi >" in read_until(s, "< hi >")
        s.sendall(b"< open ca")
        s.shutdown(socket.SHUT_WR)
        return closed_by_hub(s)

    def churn(self):
        # Connecting and dropping in a loop, on both ports, some with a reset.
        for i in range(60):
            s = connect(self.serve if i % 2 else self.socketcand)
            if i % 3 == 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if i % 4 == 1:
                s.sendall(b"< open can0 >")
            s.close()
        return True


@pytest.fixture
def stress_hub(tmp_path):
    with hub_before_sim(tmp_path, ["--no-echo", "--type", "47", "--rate", str(STREAM_RATE), "--channels", "0",
                                   "-I", "%03X" % STREAM_ID, "-D", "i", "-L", "4", "--start-delay", "0"]) as ports:
        yield ports


class Dump:
    """A CLI host (`canwire dump -L can0`), its lines gathered as they come."""

    def __init__(self, port):
        self.process = subprocess.Popen([CLI, "dump", "--port", str(port), "-L", "can0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.got = []
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            found = re.search(r"can0 ([0-9A-F]+)#([0-9A-F]*)", line)
            if found:
                self.got.append([int(found.group(1), 16), found.group(2).lower()])

    def finish(self, senders):
        """Every frame it got, once it has the last of each sender's (bounded)."""
        last = (SENT_EACH - 1).to_bytes(2, "big").hex()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all([peer.own_id, last] in self.got for peer in senders):
            time.sleep(0.02)
        self.stop()
        return self.got

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.reader.join(20)


def stream_in_order(got, who):
    """The device's stream as `who` got it: consecutive counts, none missing."""
    counts = [int.from_bytes(bytes.fromhex(data), "little") for frame_id, data in got if frame_id == STREAM_ID]
    assert len(counts) > 20, (who, len(counts))
    gaps = [(a, b) for a, b in zip(counts, counts[1:]) if b != a + 1]
    assert not gaps, (who, "the device's stream lost or reordered frames", gaps[:5])


def sequences(got, frame_id):
    return [int(data, 16) for i, data in got if i == frame_id]


def test_a_crowd_of_clients_with_misbehaving_ones(stress_hub):
    serve, socketcand, log = stress_hub
    peers = []
    misbehaving = Misbehaving(serve, socketcand)
    dump = None
    try:
        peers = [Peer("canwire", serve, "0", 0x101), Peer("canwire", serve, "0", 0x102),
                 Peer("socketcand", socketcand, "can0", 0x201), Peer("socketcand", socketcand, "can0", 0x202),
                 Peer("socketcand", socketcand, "can0", 0x261, PYCAN46),
                 Peer("socketcand", socketcand, "can0", 0x262, PYCAN46)]
        assert os.path.realpath(peers[4].origin).startswith(os.path.realpath(PYCAN46)), peers[4].origin
        assert peers[2].origin.startswith("/usr/lib/python3/"), peers[2].origin
        dump = Dump(serve)
        assert wait_for(log, r"connected; (\d+) now", count=len(peers) + 1), log.read_text()

        # The deaf ones first, so that the flood finds them; then everything at once.
        misbehaving.deaf_device()
        misbehaving.deaf_socketcand()
        for name in ("garbage_device", "garbage_socketcand", "out_of_order_socketcand", "half_open_device",
                     "half_open_socketcand", "churn"):
            misbehaving.run(name, getattr(misbehaving, name))
        flood = subprocess.Popen([CLI, "gen", "--port", str(serve), "-g", "0", "-n", str(FLOOD_FRAMES), "-I", "7F0",
                                  "-L", "8", "-D", "i", "-q", "--channel", "1"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for peer in peers:
            peer.tell("go")
        for peer in peers:
            assert peer.read()["sent"] == SENT_EACH, peer.name
        assert flood.wait(timeout=60) == 0
        # The deaf ones are given up once they have taken nothing for the link timeout.
        assert wait_for(log, r"gone: given up: it took nothing", count=2), log.read_text()
        misbehaving.join()
        results = {peer.name: peer.finish(peers) for peer in peers}
        results["dump"] = dump.finish(peers)
    finally:
        misbehaving.join()
        for peer in peers:
            peer.kill()
        if dump is not None:
            dump.stop()
    text = log.read_text()

    # Every well-behaved client: the device's stream and every other sender's frames, in order.
    for who, got in results.items():
        stream_in_order(got, who)
        for peer in peers:
            expected = [] if peer.name == who else list(range(SENT_EACH))
            assert sequences(got, peer.own_id) == expected, (who, peer.name, sequences(got, peer.own_id))
        assert 0x7F0 not in [frame_id for frame_id, _ in got], (who, "the flood was on another channel")

    # The misbehaving ones, as the hub treats each.
    for name in ("garbage_socketcand", "out_of_order_socketcand", "half_open_device", "half_open_socketcand",
                 "churn", "garbage_device"):
        assert misbehaving.results.get(name) is True, (name, misbehaving.results.get(name), text)
    assert len(re.findall(r"closed: it went on after an error", text)) >= 2, text
    # The device link was never touched.
    assert not re.search(r"device \S+ gone", text), text
    assert text.count("connected; accepting clients") <= 1, text
