"""A minimal socketcand-protocol server for python_recv_bench.py: it greets one
client, accepts its "open" and "rawmode", streams COUNT frames as fast as TCP
takes them, and exits when the client closes.
Threading: one thread, one client.

    server: < hi >          client: < open can0 >
    server: < ok >          client: < rawmode >
    server: < ok >
    server: < frame 0 0.000100 0000000000000000 > < frame 1 0.000200 0100000000000000 > ...

Frame N carries id N mod 0x800 and 8 data bytes holding N little-endian, like
canwire-sim's "-I i -D i", so the reader can count what it lost.
usage: socketcand_server.py PORT_FILE COUNT
"""

import socket
import sys
import time


def expect(conn, text):
    data = b""
    while not data.endswith(b">"):
        chunk = conn.recv(256)
        if not chunk:
            raise SystemExit(f"socketcand_server: the client left before {text!r}")
        data += chunk
    if data.decode("ascii").strip() != text:
        raise SystemExit(f"socketcand_server: expected {text!r}, got {data!r}")


def frames(count):
    parts = []
    for n in range(count):
        stamp = (n + 1) * 100  # microseconds
        parts.append(f"< frame {n % 0x800:X} {stamp // 1000000}.{stamp % 1000000:06d} "
                     f"{n.to_bytes(8, 'little').hex().upper()} >")
    return "".join(parts).encode("ascii")


def main():
    port_file, count = sys.argv[1], int(sys.argv[2])
    payload = frames(count)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with open(port_file, "w") as f:
            f.write(f"{listener.getsockname()[1]}\n")
        conn, _ = listener.accept()
    with conn:
        conn.sendall(b"< hi >")
        expect(conn, "< open can0 >")
        conn.sendall(b"< ok >")
        expect(conn, "< rawmode >")
        conn.sendall(b"< ok >")
        time.sleep(0.3)  # the client reads each answer with one recv: keep the frames apart from them
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass


if __name__ == "__main__":
    main()
