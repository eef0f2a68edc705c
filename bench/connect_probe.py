#!/usr/bin/python3
"""Connects fresh clients to a busy service, one every `--every` seconds for
`--seconds`, and reports how long each took to be served: TCP connect, the
server's SETTINGS and the answer to one box query. Prints one JSON line.

    connect_probe.py PORT [--seconds S] [--every E]"""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "tests", "hostile"))
import hostile as H  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--every", type=float, default=0.2)
    args = parser.parse_args()
    connect, served, failed = [], [], 0
    message = H.grpc_frame(H.box_request(8.4, 47.3, 8.6, 47.4, 10))
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        t0 = time.perf_counter()
        try:
            c = H.H2(args.port, timeout=30)
            c.pump()  # the server's SETTINGS: the connection is being served
            connect.append(time.perf_counter() - t0)
            c.wait(c.start(H.BOX_PATH, message))
            served.append(time.perf_counter() - t0)
            c.close()
        except OSError:
            failed += 1
        time.sleep(args.every)

    def pct(values, p):
        values = sorted(values)
        return round(values[min(len(values) - 1, int(len(values) * p))] * 1000, 1) if values else None
    print(json.dumps({"probes": len(connect), "failed": failed,
                      "connect_p50_ms": pct(connect, 0.5), "connect_max_ms": pct(connect, 1.0),
                      "first_answer_p50_ms": pct(served, 0.5),
                      "first_answer_max_ms": pct(served, 1.0)}))


if __name__ == "__main__":
    main()
