#!/usr/bin/python3
"""HPACK header bomb: one 4,000-byte header entered into the dynamic table,
then HEADERS frames full of 1-byte references to it, each decoding to far more
than the header-list size the server announces. The server must reset those
streams (ENHANCE_YOUR_CALM), then send the connection away, without its RSS
following the decoded size; a well-behaved client stays fast.

    header_bomb.py [--streams N]"""

import argparse
import threading
import time

import hostile as H


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def bomb_block(first, path):
    block = b"\x83\x86" + b"\x04" + hpack_int(len(path), 7, 0) + path
    if first:  # literal with incremental indexing, new name
        name, value = b"x-bomb", b"v" * 4000
        block += b"\x40" + hpack_int(len(name), 7, 0) + name + \
            hpack_int(len(value), 7, 0) + value
    return block + b"\xbe" * (16384 - len(block))  # index 62: that entry


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", type=int, default=100)
    args = parser.parse_args()
    fixture = H.Fixture()
    with H.Service(fixture) as service:
        before = service.rss()
        good = H.GoodClient(service.port, 4)
        time.sleep(0.5)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], service.rss())
                time.sleep(0.02)
        sampler = threading.Thread(target=sample)
        sampler.start()

        attacker = H.RawConn(service.port)
        try:
            for i in range(args.streams):
                attacker.send(H.raw_frame(1, 0x5, 1 + 2 * i,
                                          bomb_block(i == 0, H.BOX_PATH.encode())))
        except OSError:
            pass  # the server closed the connection: what we want
        attacker.drain(10)
        stop.set()
        sampler.join()
        r = good.result()
        after = H.settle_rss(service, before)
        resets = sum(1 for c in attacker.resets.values() if c == H.ENHANCE_YOUR_CALM)
        cut_off = attacker.closed or attacker.goaway is not None
        H.log("attacker: %d streams reset with ENHANCE_YOUR_CALM, GOAWAY %r, closed %s"
              % (resets, attacker.goaway, attacker.closed))
        H.report("hpack header bomb (%d streams)" % args.streams, before,
                 peak[0], after, r, cut_off)
        H.check_good_client(r)
        if not cut_off or resets == 0:
            H.fail("the attacker was not cut off")
        H.check_rss(before, peak[0], after, 96 * H.MiB)
        if not service.alive():
            H.fail("service died")
    H.log("ok")


if __name__ == "__main__":
    main()
