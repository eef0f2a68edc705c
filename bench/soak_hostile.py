#!/usr/bin/env python3
"""A few hostile clients beside the soak's traffic (bench/soak.sh), in rounds
of about three seconds until SECONDS have passed: silent connections that
never send the preface, a request whose message never completes, a client
that asks for large answers and never reads them, and bytes that are not
HTTP/2. Each round's connections are closed at its end. Loopback only.

    bench/soak_hostile.py PORT SECONDS
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "hostile"))
import hostile  # noqa: E402


def one_round(port):
    held = []
    for _ in range(4):  # silent
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    partial = hostile.H2(port, timeout=5)  # a message of 1 MiB that stops after 1 KiB
    stream = partial.conn.get_next_available_stream_id()
    partial.conn.send_headers(stream, hostile.request_headers(hostile.SEARCH_PATH))
    partial.conn.send_data(stream, b"\0" + (1 << 20).to_bytes(4, "big") + b"x" * 1024)
    partial.flush()
    held.append(partial.sock)
    no_read = hostile.H2(port, timeout=5, window=1 << 16, rcvbuf=4096)  # never reads
    for _ in range(20):
        no_read.start(hostile.BOX_PATH, hostile.grpc_frame(hostile.box_request(5, 45, 18, 55, 800)))
    held.append(no_read.sock)
    garbage = socket.create_connection(("127.0.0.1", port), timeout=5)
    garbage.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(512))
    held.append(garbage)
    time.sleep(3)
    for s in held:
        s.close()


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    deadline = time.monotonic() + seconds
    rounds = errors = 0
    while time.monotonic() < deadline:
        try:
            one_round(port)
            rounds += 1
        except OSError:
            errors += 1  # the service closed on us first: that is its job
            time.sleep(1)
    print("hostile: %d rounds of silent, partial, non-reading and garbage clients"
          " (%d cut short by the service)" % (rounds, errors), flush=True)


if __name__ == "__main__":
    main()
