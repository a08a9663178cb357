"""One python-can socketcand bus, unchanged, driven over stdin/stdout by
test_hub_python.py: whichever python-can the interpreter imports (Debian's 4.1.0,
or 4.6.1 first on PYTHONPATH). Commands are JSON lines:
  {"op": "send", "id": 291, "ext": false, "data": "1122"}     -> {"sent": true}
  {"op": "until", "id": 1110, "seconds": 10}  -> {"got": [[id, ext, data, err], ...]}
     (every message received up to and including the first with that id)
  {"op": "error", "seconds": 10}             -> {"got": [...]} up to the first error frame
Threading: one thread.
Usage: python socketcand_peer.py HOST PORT CHANNEL
"""

import json
import sys
import time

import can


def main():
    host, port, channel = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    bus = can.Bus(interface="socketcand", channel=channel, host=host, port=port)
    # (4.6.1 run from its folder reports the installed package's version: say where
    # it came from too.)
    print(json.dumps({"ready": can.__version__, "from": can.__file__}), flush=True)
    try:
        for line in sys.stdin:
            command = json.loads(line)
            if command["op"] == "send":
                bus.send(can.Message(arbitration_id=command["id"], is_extended_id=command["ext"],
                                     data=bytes.fromhex(command["data"])))
                print(json.dumps({"sent": True}), flush=True)
                continue
            deadline = time.monotonic() + command["seconds"]
            got = []
            while time.monotonic() < deadline:
                message = bus.recv(0.2)
                if message is None:
                    continue
                got.append([message.arbitration_id, message.is_extended_id, message.data.hex(),
                            message.is_error_frame])
                if command["op"] == "until" and message.arbitration_id == command["id"] and \
                        not message.is_error_frame:
                    break
                if command["op"] == "error" and message.is_error_frame:
                    break
            print(json.dumps({"got": got}), flush=True)
    finally:
        bus.shutdown()


if __name__ == "__main__":
    main()
