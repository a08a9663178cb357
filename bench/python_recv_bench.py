"""Receive throughput of the canwire python-can interface, through can.Bus.recv
in a loop, against the same loop over python-can's own virtual bus (the baseline:
the least a python-can interface can cost) and over python-can's TCP network
interface "socketcand" talking to a minimal socketcand server
(socketcand_server.py), in one run: frames/s and frames lost for each, and the
ratios.
Threading: the main thread reads; canwire-sim and the socketcand server are
processes of their own, so neither producer competes with the reader for the GIL.

usage (from the source tree, after a release build and its tests, which make the venv):
    build/release/python-venv/bin/python bench/python_recv_bench.py [--frames N] [--runs R]
Defaults: build/release/api/libcanwire.so and build/release/tools/sim/canwire-sim.
The canwire and virtual figures are the reader's alone: the backlog is built
before the loop starts (the library queues up to 1,000,000 frames a channel; the
virtual bus's queue is unbounded), so no producer sets the pace. socketcand's
stream is held by TCP flow control and read as it comes. Each figure is the best
of R runs (the machine is shared).
"""

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
try:
    import canwire  # noqa: F401  (installed in the venv)
except ImportError:
    sys.path.insert(0, str(ROOT / "python"))
import can  # noqa: E402


def wait_for_port(path, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().strip():
            return int(path.read_text())
        if process.poll() is not None:
            raise SystemExit(f"{process.args[0]} exited early")
        time.sleep(0.02)
    raise SystemExit(f"{process.args[0]} wrote no port")


def drain(bus, expected):
    """Reads until one second passes without a frame; returns (received, lost,
    frames/s between the first and the last frame)."""
    first = bus.recv(20)
    if first is None:
        raise SystemExit("no frame arrived")
    received = 1
    start = end = time.perf_counter()
    recv = bus.recv
    while True:
        msg = recv(1.0)
        if msg is None:
            break
        received += 1
        end = time.perf_counter()
    rate = (received - 1) / (end - start) if end > start else float("nan")
    return received, expected - received, rate


def bus_canwire(port):
    if "canwire" in can.VALID_INTERFACES:
        return can.Bus(interface="canwire", channel=0, host="127.0.0.1", port=port)
    from canwire import CanwireBus  # not installed: the same class from the source tree
    return CanwireBus(channel=0, host="127.0.0.1", port=port)


def run_canwire(sim, frames, work):
    port_file = work / "sim.port"
    port_file.unlink(missing_ok=True)  # a port written by an earlier run
    process = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--port-file", str(port_file), "--no-echo",
                                "--channels", "0", "--rate", "0", "--count", str(frames), "-I", "i", "-D", "i",
                                "--start-delay", "300"], stdout=subprocess.DEVNULL)
    try:
        bus = bus_canwire(wait_for_port(port_file, process))
        try:
            # The whole backlog in the library's queue first: the simulator exits
            # once its count is written, then the library has read it all.
            process.wait(120)
            queued = bus._lib.VCI_GetReceiveNum
            deadline = time.monotonic() + 60
            while queued(bus._type, bus._index, 0) < frames and time.monotonic() < deadline:
                time.sleep(0.05)
            return drain(bus, frames)
        finally:
            bus.shutdown()
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait(10)


def run_virtual(frames):
    """The same loop over python-can's virtual bus, its queue filled first with
    frames like the simulator's (id n mod 0x800, 8 data bytes holding n)."""
    channel = f"canwire-bench-{os.getpid()}"
    sender = can.Bus(interface="virtual", channel=channel)
    receiver = can.Bus(interface="virtual", channel=channel)
    try:
        for n in range(frames):
            sender.send(can.Message(arbitration_id=n % 0x800, data=n.to_bytes(8, "little"), is_extended_id=False))
        return drain(receiver, frames)
    finally:
        sender.shutdown()
        receiver.shutdown()


def run_socketcand(frames, work):
    port_file = work / "socketcand.port"
    port_file.unlink(missing_ok=True)
    process = subprocess.Popen([sys.executable, str(Path(__file__).with_name("socketcand_server.py")),
                                str(port_file), str(frames)])
    try:
        bus = can.Bus(interface="socketcand", channel="can0", host="127.0.0.1",
                      port=wait_for_port(port_file, process, 60))
        try:
            return drain(bus, frames)
        finally:
            bus.shutdown()
    finally:
        process.wait(30)


def best(run, runs):
    """The run with the highest rate among `runs` runs of `run()`."""
    return max((run() for _ in range(runs)), key=lambda result: result[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--library", default=str(ROOT / "build/release/api/libcanwire.so"))
    parser.add_argument("--sim", default=str(ROOT / "build/release/tools/sim/canwire-sim"))
    args = parser.parse_args()
    os.environ.setdefault("CANWIRE_LIBRARY", args.library)
    # python-can's socketcand reader logs every frame it cannot parse; its count
    # of lost frames says the same without flooding the terminal.
    logging.getLogger("can.interfaces.socketcand").setLevel(logging.ERROR)

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        results = {"canwire": best(lambda: run_canwire(args.sim, args.frames, work), args.runs),
                   "virtual": best(lambda: run_virtual(args.frames), args.runs),
                   "socketcand": best(lambda: run_socketcand(args.frames, work), args.runs)}
    print(f"python-can {can.__version__} from {Path(can.__file__).parent}, Python {sys.version.split()[0]}, "
          f"{args.frames} frames to each, best of {args.runs}")
    for name, (received, lost, rate) in results.items():
        print(f"  {name:<11} {rate:>12,.0f} frames/s   received {received:>9,}   lost {lost:>7,}")
    for other in ("virtual", "socketcand"):
        print(f"  canwire / {other}: {results['canwire'][2] / results[other][2]:.2f}x the frames/s")


if __name__ == "__main__":
    main()
