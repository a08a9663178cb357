"""What the hub's Python tests share: canwire-sim and a `canwire hub` in front of it
(both ports on free ports, read back from the hub's log), a bounded wait for a
line of that log, and the helper scripts' processes.
Threading: the calling thread; the simulator and the hub are processes.
Environment: CANWIRE_SIM, CANWIRE_CLI.
"""

import contextlib
import os
import re
import subprocess
import sys
import time

SIM = os.environ.get("CANWIRE_SIM", "")
CLI = os.environ.get("CANWIRE_CLI", "")
HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(path, pattern, seconds=10.0, count=1):
    """The first `count` matches of `pattern` in the file (re.findall's items), once
    there are that many within `seconds`; None otherwise."""
    deadline = time.monotonic() + seconds
    while True:
        with open(path, encoding="utf-8", errors="replace") as f:
            found = re.findall(pattern, f.read())
        if len(found) >= count:
            return found[:count]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


@contextlib.contextmanager
def hub_before_sim(folder, sim_options):
    """Yields (device-protocol port, socketcand port, the hub's log path); both
    processes end afterwards."""
    processes = []
    try:
        port_file = folder / "sim.port"
        processes.append(subprocess.Popen([SIM, "--listen", "0", "--port-file", str(port_file)] + sim_options,
                                          stdout=open(folder / "sim.out", "w"), stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 10
        while not (port_file.exists() and port_file.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.02)
        log = folder / "hub.err"
        processes.append(subprocess.Popen([CLI, "hub", "--port", port_file.read_text().strip(), "--serve", "0",
                                           "--socketcand", "0"], stderr=open(log, "w")))
        serve = wait_for(log, r"serving the device protocol on 127\.0\.0\.1:(\d+)")
        socketcand = wait_for(log, r"serving socketcand on 127\.0\.0\.1:(\d+)")
        assert serve and socketcand, log.read_text()
        yield int(serve[0]), int(socketcand[0]), log
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


def python_process(script, arguments, pythonpath=None):
    """One of this folder's helper scripts under this interpreter, with `pythonpath`
    (python-can 4.6.1's folder) first on PYTHONPATH when given; JSON lines both ways."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.Popen([sys.executable, os.path.join(HERE, script)] + arguments,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
