#!/usr/bin/python3
"""Connections that do nothing: silent ones (no preface), ones that stall in
the middle of their first HEADERS frame, and ones that finish the handshake
and then idle. The handshake and idle time-outs must close all of them,
connections past the limit are closed at once, and near the descriptor limit
new connections are shed while the connected clients' searches (which open
index files) keep working.

    idle_connections.py [--count N]"""

import argparse
import resource
import socket
import time

import hostile as H


def open_many(port, count, what):
    socks = []
    for i in range(count):
        try:
            if what == "silent":
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
            else:
                c = H.RawConn(port, timeout=5)
                s = c.sock
                if what == "mid-headers":  # a 100-byte HEADERS frame, 10 bytes of it
                    s.sendall(H.raw_frame(1, 0x4, 1, b"\x83" * 100)[:19])
        except OSError:
            continue
        socks.append(s)
    return socks


def count_closed(socks, seconds):
    """How many of `socks` the server closes within `seconds` from now."""
    deadline = time.monotonic() + seconds
    return sum(1 for s in socks
               if H.wait_closed(s, max(deadline - time.monotonic(), 0.001)))


def search_works(conn):
    message = b"\x0a\x0eBahnhofstrasse"  # SearchLocationsRequest{query}
    r = conn.wait(conn.start(H.SEARCH_PATH, H.grpc_frame(message)))
    return r is not None and r.get(b"grpc-status") == b"0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=150)
    args = parser.parse_args()
    n = args.count
    fixture = H.Fixture()
    ok = True

    # Time-outs and the connection limit.
    with H.Service(fixture, "--handshake-timeout", "1s", "--idle-timeout", "2s",
                   "--max-connections", str(3 * n)) as service:
        before = service.rss()
        good = H.GoodClient(service.port, 5)
        time.sleep(0.3)
        t0 = time.monotonic()
        silent = open_many(service.port, n, "silent")
        stalled = open_many(service.port, n, "mid-headers")
        idle = open_many(service.port, n, "idle")
        extra = open_many(service.port, 50, "silent")  # past the limit
        opened = time.monotonic() - t0
        closed_at_once = count_closed(extra, 0.5)
        peak = service.rss()
        closed = {name: count_closed(socks, 6)
                  for name, socks in (("silent", silent), ("mid-headers", stalled),
                                      ("idle", idle))}
        r = good.result()
        after = H.settle_rss(service, before)
        H.log("opened %d connections in %.1f s; closed: %s; %d of 50 past the limit "
              "closed at once" % (3 * n + 50, opened, closed, closed_at_once))
        H.report("%d silent + %d mid-HEADERS + %d idle connections" % (n, n, n),
                 before, peak, after, r, closed)
        H.check_good_client(r)
        H.check_rss(before, peak, after)
        if any(v != n for v in closed.values()):
            H.fail("not every idle connection was closed: %s" % closed)
        if closed_at_once < 45:  # the good client's connection counts too
            H.fail("only %d connections past the limit were closed" % closed_at_once)
        for s in silent + stalled + idle + extra:
            s.close()

    # The descriptor reserve: a low descriptor limit, many connections.
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    with H.Service(fixture, "--descriptor-reserve", "64",
                   preexec_fn=low_limit) as service:
        client = H.H2(service.port)
        flood = open_many(service.port, 400, "idle")
        time.sleep(0.5)
        fds = service.open_fds()
        works = all(search_works(client) for _ in range(20))
        shed = count_closed(flood, 2)
        H.log("descriptor limit: %d connections tried, %d shed, %d descriptors open, "
              "searches of a connected client work: %s" % (400, shed, fds, works))
        if not works:
            H.fail("searches failed near the descriptor limit")
        if shed < 400 - 256:
            H.fail("only %d connections were shed" % shed)
        if fds > 256 - 32:
            H.fail("%d descriptors open: the reserve was not kept" % fds)
        for s in flood:
            s.close()
    H.log("ok")


if __name__ == "__main__":
    main()
