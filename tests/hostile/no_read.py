#!/usr/bin/python3
"""A client that never reads: it opens large flow-control windows, asks for
800-station answers as fast as it can and reads nothing. The server must stop
reading from it once its unsent answers fill the connection's budget, keep its
RSS near that budget, close it when its writes make no progress for the idle
time-out, and stay fast for a well-behaved client.

    no_read.py [--requests N] [--connection-memory B] [--idle-timeout D]"""

import argparse
import socket
import time

import h2.exceptions

import hostile as H


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=50000)
    parser.add_argument("--connection-memory", default="16MiB")
    parser.add_argument("--idle-timeout", default="3s")
    parser.add_argument("--budget-mib", type=int, default=16)
    args = parser.parse_args()
    fixture = H.Fixture()
    with H.Service(fixture, "--connection-memory", args.connection_memory,
                   "--idle-timeout", args.idle_timeout) as service:
        before = service.rss()
        good = H.GoodClient(service.port, 5)
        time.sleep(0.5)
        attacker = H.H2(service.port, timeout=0.5, rcvbuf=4096, window=2**31 - 1)
        attacker.pump()  # the server's SETTINGS and window; never read again
        attacker.conn.increment_flow_control_window(2**31 - 1 - 65535)
        attacker.flush()
        message = H.grpc_frame(H.box_request(-180, -90, 180, 90, 800))
        sent = 0
        peak = before
        blocked = False
        window_spent = False
        deadline = time.monotonic() + 4
        while sent < args.requests and time.monotonic() < deadline:
            try:
                for _ in range(200):
                    s = attacker.conn.get_next_available_stream_id()
                    attacker.conn.send_headers(s, H.request_headers(H.BOX_PATH))
                    attacker.conn.send_data(s, message, end_stream=True)
                    sent += 1
            except h2.exceptions.FlowControlError:
                # Without reading, the request window is never replenished.
                window_spent = True
            try:
                attacker.flush()
            except socket.timeout:
                blocked = True  # the server stopped reading us
                break
            except OSError:
                break
            peak = max(peak, service.rss())
            if window_spent:
                break
        for _ in range(20):
            peak = max(peak, service.rss())
            time.sleep(0.05)
        H.log("attacker queued %d requests (%d MiB of answers); its writes blocked: %s, "
              "request window spent: %s" % (sent, sent * 38 // 1024, blocked, window_spent))
        cut_off = H.wait_closed(attacker.sock, 15)
        r = good.result()
        attacker.close()
        after = H.settle_rss(service, before)
        H.report("client that never reads (%d requests)" % sent, before, peak, after,
                 r, cut_off)
        H.check_good_client(r)
        if not cut_off:
            H.fail("the non-reading connection was not closed")
        H.check_rss(before, peak, after, (args.budget_mib + 48) * H.MiB)
    H.log("ok")


if __name__ == "__main__":
    main()
