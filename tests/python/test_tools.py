"""python-can's own tools driving the device through the plugin, as subprocesses:
`python -m can.logger -i canwire ... -f out.asc` (client and server mode), read
back with python-can's reader, and `python -m can.player -i canwire ...`; and
`canwire dump -L` beside the plugin, writing the same error frames.
Threading: the test thread; the tools and the simulator are processes.
"""

import os
import signal
import subprocess

import can
import pytest

from conftest import LIBRARY, free_port, recv_all, venv_python, wait_until


def _default_sigint():
    # A program started in the background by a shell without job control (a CI
    # runner, `cmd &` in a script) inherits SIGINT ignored, and Python then never
    # raises KeyboardInterrupt: the tool would not stop at the Ctrl-C sent below.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def bus_options(positional_follows=False, **kwargs):
    """The tools' options that give the bus keyword arguments: python-can 4.6's
    `--bus-kwargs KEY=VALUE ...` (its tools hand `--KEY=VALUE` to the log reader
    or writer instead; `--` ends the list where a positional argument follows),
    4.1's `--KEY=VALUE`."""
    if _has_cli():
        return ["--bus-kwargs", *(f"{key}={value}" for key, value in kwargs.items()),
                *(["--"] if positional_follows else [])]
    return [f"--{key.replace('_', '-')}={value}" for key, value in kwargs.items()]


def _has_cli():
    try:
        import can.cli  # noqa: F401  (python-can 4.3 and later)
    except ImportError:
        return False
    return True


def run_tool(args, tmp_path, name):
    out = open(tmp_path / f"{name}.txt", "w")
    env = dict(os.environ, CANWIRE_LIBRARY=LIBRARY, PYTHONFAULTHANDLER="1")
    return subprocess.Popen([venv_python(), "-m", *args], stdout=out, stderr=subprocess.STDOUT, env=env,
                            preexec_fn=_default_sigint), out


def stop_tool(process, out, seconds=15):
    """Ctrl-C, then the exit code. A tool that does not stop is aborted, and
    faulthandler (PYTHONFAULTHANDLER, set by run_tool) writes where each of its
    threads was into its output, which the callers' messages show."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)
    finally:
        out.close()
    return process.returncode


def test_logger_writes_an_asc_file_that_reads_back(sim, tmp_path):
    for mode in ("client", "server"):
        log_file = tmp_path / f"{mode}.asc"
        traffic = ["--no-echo", "--type", "47", "--channels", "2", "--rate", "200", "--count", "50",
                   "-I", "i", "-D", "i", "--error", "e1:04:7f:80", "--start-delay", "800"]
        if mode == "client":
            device = sim(*traffic, name=mode)
            where = bus_options(host="127.0.0.1", port=device.port)
        else:
            port = free_port()
            where = bus_options(listen_port=port)
        logger, out = run_tool(["can.logger", "-i", "canwire", "-c", "2", "-f", str(log_file), *where], tmp_path,
                               f"logger-{mode}")
        console = tmp_path / f"logger-{mode}.txt"
        assert wait_until(lambda: "Connected to CanwireBus" in console.read_text(), 20), console.read_text()
        if mode == "server":
            device = sim("--connect", f"127.0.0.1:{port}", *traffic, name=mode, listen=False)
        device.wait_exit()  # its count sent; the logger goes on while the library reconnects
        assert stop_tool(logger, out) == 0, console.read_text()

        messages = list(can.ASCReader(str(log_file)))
        frames = [m for m in messages if not m.is_error_frame]
        errors = [m for m in messages if m.is_error_frame]
        assert [(m.channel, m.arbitration_id, bytes(m.data)) for m in frames] == [
            (2, n, n.to_bytes(8, "little")) for n in range(50)], mode
        assert len(errors) == 1, mode
        stamps = [m.timestamp for m in frames]
        assert stamps == sorted(stamps) and 0.1 < stamps[-1] - stamps[0] < 1.0, mode


def test_player_sends_a_log_file(sim, tmp_path):
    played = [
        can.Message(timestamp=0.00, arbitration_id=0x100, data=b"\x01\x02", is_extended_id=False, channel=0),
        can.Message(timestamp=0.01, arbitration_id=0x1234567, data=bytes(range(8)), is_extended_id=True, channel=0),
        can.Message(timestamp=0.02, arbitration_id=0x200, is_remote_frame=True, dlc=4, is_extended_id=False,
                    channel=0),
        can.Message(timestamp=0.03, arbitration_id=0x7FF, data=b"", is_extended_id=False, channel=0),
    ]
    log_file = tmp_path / "in.asc"
    with can.ASCWriter(str(log_file)) as writer:
        for msg in played:
            writer.on_message_received(msg)
    device = sim("--no-echo", "--type", "36")
    player, out = run_tool(["can.player", "-i", "canwire", "-c", "1",
                            *bus_options(True, host="127.0.0.1", port=device.port, device_type=36), str(log_file)],
                           tmp_path, "player")
    try:
        player.wait(30)
    finally:
        assert stop_tool(player, out) == 0, (tmp_path / "player.txt").read_text()
    assert device.wait_received(4) == [(1, "100#0102"), (1, "01234567#0001020304050607"), (1, "200#R4"), (1, "7FF#")]


def test_dump_and_the_python_interface_write_each_error_event_alike(sim, make_bus, tmp_path):
    # Every event the simulator can make, once through `canwire dump -L` and once
    # through python-can: the same SocketCAN error frames, byte for byte.
    events = ["--channels", "0", "--error", "all", "--error", "e1:04:7f:80", "--error", "e1:02:11:22",
              "--start-delay", "300"]
    cli = os.environ.get("CANWIRE_CLI") or pytest.skip("CANWIRE_CLI (the canwire tool) is not set")
    device = sim(*events, name="for_dump")
    dumped = subprocess.run([cli, "dump", "--port", str(device.port), "--channel", "0", "-L", "-T", "1500"],
                            capture_output=True, text=True, timeout=30, env=dict(os.environ, CANWIRE_LIBRARY=LIBRARY))
    assert dumped.returncode == 0, dumped.stderr
    from_dump = [line.split()[2] for line in dumped.stdout.splitlines()]

    device = sim(*events, name="for_python")
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    messages = [m for m in recv_all(bus, len(from_dump) + 1, seconds=5, step=1.0) if m.is_error_frame]
    from_python = [f"{0x20000000 | m.arbitration_id:08X}#{bytes(m.data).hex().upper()}" for m in messages]
    assert len(from_dump) >= 12
    assert from_python == from_dump
