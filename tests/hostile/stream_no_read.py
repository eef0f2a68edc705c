#!/usr/bin/python3
"""Reflection clients that never read: several bidirectional streams, each
sending requests as fast as flow control lets it and acknowledging none of
the answers. Each stream must stall on its own flow-control window once its
queued requests and unsent answers fill the stream's buffer, the service's
RSS must stay near those buffers, come back once the attacker leaves, and a
well-behaved client must be served meanwhile.

    stream_no_read.py [--streams N] [--seconds S]"""

import argparse
import socket
import time

import h2.exceptions

import hostile as H

REFLECTION_PATH = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
# What one stream may make the server hold: a megabyte of queued requests, a
# megabyte of unsent answers, the stream's window of requests in flight.
PER_STREAM_MIB = 4


def reflection_request(host, symbol):
    host, symbol = host.encode(), symbol.encode()
    return (bytes([1 << 3 | 2]) + H._varint(len(host)) + host +
            bytes([4 << 3 | 2]) + H._varint(len(symbol)) + symbol)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    fixture = H.Fixture(stations=1000)
    with H.Service(fixture) as service:
        before = service.rss()
        good = H.GoodClient(service.port, 5)
        time.sleep(0.5)
        attacker = H.H2(service.port, timeout=0.2)
        attacker.pump()  # the server's SETTINGS and window
        streams = []
        for _ in range(args.streams):
            s = attacker.conn.get_next_available_stream_id()
            attacker.conn.send_headers(s, H.request_headers(REFLECTION_PATH))
            streams.append(s)
        attacker.flush()
        # Each answer repeats the request and adds the service's file: a
        # kilobyte in, a few out.
        message = H.grpc_frame(reflection_request(
            "x" * 1000, "varnu_search.VarnuSearchService"))
        sent = {s: 0 for s in streams}
        peak = before
        quiet = 0  # rounds in a row in which no stream could send
        deadline = time.monotonic() + args.seconds
        while quiet < 20:
            if time.monotonic() > deadline:
                H.fail("the streams were not held back within %d s" % args.seconds)
            progress = False
            for s in streams:
                n = min(attacker.conn.local_flow_control_window(s),
                        attacker.conn.max_outbound_frame_size) // len(message)
                if n > 0:
                    attacker.conn.send_data(s, message * n)
                    sent[s] += n * len(message)
                    progress = True
            try:
                attacker.flush()
            except socket.timeout:
                progress = True
            # Read the server's window updates; acknowledge none of its data.
            try:
                data = attacker.sock.recv(1 << 16)
                if not data:
                    H.fail("the server closed the attacker's connection")
                attacker.conn.receive_data(data)
                progress = True
            except socket.timeout:
                pass
            quiet = 0 if progress else quiet + 1
            peak = max(peak, service.rss())
        H.log("attacker sent %s KiB on its %d streams before flow control held "
              "each back" % ([n // 1024 for n in sent.values()], len(streams)))
        r = good.result()
        attacker.close()
        after = H.settle_rss(service, before)
        H.report("reflection streams that never read (%d MiB sent)"
                 % (sum(sent.values()) // H.MiB), before, peak, after, r, False)
        H.check_good_client(r)
        if max(sent.values()) > PER_STREAM_MIB * H.MiB:
            H.fail("a stream took %d KiB of requests" % (max(sent.values()) // 1024))
        H.check_rss(before, peak, after, (args.streams * PER_STREAM_MIB + 48) * H.MiB)
    H.log("ok")


if __name__ == "__main__":
    main()
