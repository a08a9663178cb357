"""One well-behaved python-can bus for test_hub_stress.py, unchanged: python-can's
canwire interface, or its socketcand interface of whichever version the
interpreter imports (Debian's 4.1.0, or 4.6.1 first on PYTHONPATH). It receives
from the start; on "go" it sends COUNT frames with its own ID, the sequence number
in two bytes; on "stop IDS" it waits (30 s at most) until it has the last frame of
each sender in IDS (hex, comma-separated; "-" for none), then prints every frame it
received. Output, one JSON line each: {"ready": version, "from": module file}, after
"go" {"sent": COUNT}, at the end {"got": [[id, data hex], ...]} (error frames left out).
Threading: the main thread reads stdin and sends; one thread receives.
Usage: python stress_peer.py canwire|socketcand HOST PORT CHANNEL ID COUNT
"""

import json
import sys
import threading
import time

import can


def main():
    interface, host, port, channel, own_id, count = sys.argv[1:7]
    own_id, count = int(own_id, 16), int(count)
    if interface == "canwire":
        bus = can.Bus(interface="canwire", channel=int(channel), host=host, port=int(port))
    else:
        bus = can.Bus(interface="socketcand", channel=channel, host=host, port=int(port))
    print(json.dumps({"ready": can.__version__, "from": can.__file__}), flush=True)
    got = []
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            message = bus.recv(0.1)
            if message is not None and not message.is_error_frame:
                got.append([message.arbitration_id, message.data.hex()])

    receiver = threading.Thread(target=receive)
    receiver.start()
    try:
        for line in sys.stdin:
            words = line.split()
            if words and words[0] == "stop":
                last = (count - 1).to_bytes(2, "big").hex()
                awaited = [int(i, 16) for i in words[1].split(",") if i != "-"] if len(words) > 1 else []
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and \
                        not all([i, last] in got for i in awaited):
                    time.sleep(0.02)
                break
            if line.strip() == "go":
                for sequence in range(count):
                    bus.send(can.Message(arbitration_id=own_id, is_extended_id=False,
                                         data=sequence.to_bytes(2, "big")))
                    time.sleep(0.005)
                print(json.dumps({"sent": count}), flush=True)
    finally:
        stop.set()
        receiver.join()
        print(json.dumps({"got": got}), flush=True)
        bus.shutdown()


if __name__ == "__main__":
    main()
