#!/usr/bin/python3
"""Partial messages: many streams on several connections, each sending most of
a 4 MiB request message and never finishing it. Flow control must hold the
attackers back at the memory budgets (the process budget resets streams that
would pass it), a well-behaved client stays fast, and the memory comes back
once the attackers leave.

    partial_messages.py [--connections N] [--streams M] [--connection-memory B]
                        [--process-memory B]"""

import argparse
import socket
import time

import h2.exceptions

import hostile as H

MESSAGE = 4 * H.MiB
SENT = MESSAGE - 194304  # most of it


def parse_size(text):
    units = {"K": 10, "M": 20, "G": 30}
    if text[-1] in units:
        return int(text[:-1]) << units[text[-1]]
    return int(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--streams", type=int, default=50)
    parser.add_argument("--connection-memory", default="16M")
    parser.add_argument("--process-memory", default="64M")
    args = parser.parse_args()
    budget = parse_size(args.process_memory)
    fixture = H.Fixture()
    with H.Service(fixture, "--connection-memory", args.connection_memory + "iB",
                   "--process-memory", args.process_memory + "iB") as service:
        before = service.rss()
        good = H.GoodClient(service.port, 6)
        time.sleep(0.5)
        peak = before
        attackers = []
        for _ in range(args.connections):
            c = H.H2(service.port, timeout=0.05)
            sent = {}
            for _ in range(args.streams):
                s = c.conn.get_next_available_stream_id()
                c.conn.send_headers(s, H.request_headers(H.BOX_PATH))
                sent[s] = 0
            c.flush()
            attackers.append((c, sent))
        header = b"\0" + MESSAGE.to_bytes(4, "big")
        chunk = b"x" * 16384
        last_progress = time.monotonic()
        while time.monotonic() - last_progress < 2:
            progress = False
            for c, sent in attackers:
                for s in list(sent):
                    if s in c.resets or sent[s] >= SENT:
                        continue
                    try:
                        window = min(c.conn.local_flow_control_window(s), 16384)
                        if window <= 0:
                            continue
                        piece = (header if sent[s] == 0 else b"") + chunk
                        piece = piece[:window]
                        c.conn.send_data(s, piece)
                    except (h2.exceptions.H2Error, KeyError):
                        sent[s] = SENT  # reset, or the connection was sent away
                        continue
                    sent[s] += len(piece)
                    progress = True
                try:
                    c.flush()
                    c.pump()
                except socket.timeout:
                    pass
                except OSError:
                    pass
            if progress:
                last_progress = time.monotonic()
            peak = max(peak, service.rss())
        held = sum(sum(sent.values()) for _, sent in attackers)
        resets = sum(len(c.resets) for c, _ in attackers)
        peak = max(peak, service.rss())
        H.log("attackers sent %d MiB of %d MiB wanted, then were held back; %d streams reset"
              % (held // H.MiB, args.connections * args.streams * SENT // H.MiB, resets))
        r = good.result()
        for c, _ in attackers:
            c.close()
        after = H.settle_rss(service, before)
        H.report("partial messages (%d x %d streams)" % (args.connections, args.streams),
                 before, peak, after, r, "held back, %d reset" % resets)
        H.check_good_client(r)
        H.check_rss(before, peak, after, budget + args.connections * H.MiB + 48 * H.MiB)
    H.log("ok")


if __name__ == "__main__":
    main()
