"""Received identifiers wider than their frame's format, every row of the shared
table tests/data/wide_ids.txt: a raw host writes the packets to canwire-sim, which
echoes them to a bus. A python-can Message has no mark for such an id, so it comes
out cut to its width, as dump -L writes it, and the first one is logged once.
Threading: the test thread; the simulator is a process.
"""

import logging
import os
import socket
import struct
from functools import reduce
from pathlib import Path

import can

from conftest import recv_all, wait_until


def _table():
    """(extended, remote, id as received, length, data, wide, log text) per row."""
    path = Path(os.environ.get("CANWIRE_SOURCE_DIR", Path(__file__).resolve().parents[2])) / "tests" / "data" \
        / "wide_ids.txt"
    rows = []
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        data = b"" if words[4] == "-" else bytes.fromhex(words[4])
        rows.append((words[0] == "ext", words[1] == "remote", int(words[2], 16), int(words[3]), data,
                     words[5] == "wide", words[6]))
    return rows


def _can_packet(channel, extended, remote, arbitration_id, length, data):
    """The 24-byte CAN packet: AA 01, the XOR checksum of the other bytes, 20, then
    time stamp, id, flags (big-endian), channel, length and 8 data bytes."""
    flags = (0x40 if extended else 0) | (0x20 if remote else 0)
    payload = struct.pack(">IIHBB8s", 0, arbitration_id, flags, channel, length, data.ljust(8, b"\0"))
    checksum = reduce(lambda x, b: x ^ b, payload, 0xAA ^ 0x01 ^ 20)
    return bytes((0xAA, 0x01, checksum, 20)) + payload


def test_wide_ids_come_out_cut_to_their_width_and_are_logged_once(sim, make_bus, caplog):
    rows = _table()
    assert len(rows) >= 10
    device = sim()
    bus = make_bus(channel=0, host="127.0.0.1", port=device.port)
    assert wait_until(lambda: "connection 1 open" in device.output(), 10), device.output()
    caplog.set_level(logging.WARNING, logger="can.canwire")
    with socket.create_connection(("127.0.0.1", device.port), timeout=10) as host:
        host.sendall(b"".join(_can_packet(0, *row[:5]) for row in rows))
        messages = recv_all(bus, len(rows))
    assert len(messages) == len(rows)
    for message, (extended, remote, arbitration_id, length, data, wide, log_text) in zip(messages, rows):
        cut = arbitration_id & (0x1FFFFFFF if extended else 0x7FF)
        assert (message.arbitration_id, message.is_extended_id, message.is_remote_frame, message.dlc) == (
            cut, extended, remote, length), log_text
        assert int(log_text.split("#")[0], 16) == cut, "the log line's id is the message's"
        if not remote:
            assert bytes(message.data) == data, log_text
        # A valid python-can message: its own range check takes it.
        can.Message(arbitration_id=message.arbitration_id, is_extended_id=message.is_extended_id,
                    is_remote_frame=message.is_remote_frame, dlc=message.dlc, data=message.data, check=True)
    notes = [r.getMessage() for r in caplog.records if "wider than" in r.getMessage()]
    assert len(notes) == 1, notes
    assert "a standard frame with id 0x00000923, wider than 11 bits" in notes[0]
    assert "(this one as 0x123)" in notes[0]
