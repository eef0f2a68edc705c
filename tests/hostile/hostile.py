"""Shared pieces of the hostile-client checks: a real varnu-search process on
a generated index and overlay, raw HTTP/2 with python3-h2, the service's RSS,
and a well-behaved client that measures its latencies while an attack runs.

Everything talks to 127.0.0.1 only."""

import json
import multiprocessing
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VARNU_BUILD_DIR", os.path.join(ROOT, "build"))
SERVICE = os.path.join(BUILD, "tools/varnu-search/varnu-search")
INDEX_BUILD = os.path.join(BUILD, "tools/varnu-index-build/varnu-index-build")
BOX_PATH = "/varnu_search.VarnuSearchService/GetChargingStationsInBox"
SEARCH_PATH = "/varnu_search.VarnuSearchService/SearchLocations"
MiB = 1 << 20


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def log(message):
    print(message, flush=True)


# --- protobuf, by hand: the two requests the checks send -------------------


def _double(field, value):
    return bytes([field << 3 | 1]) + struct.pack("<d", value)


def _varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def box_request(min_lon, min_lat, max_lon, max_lat, max_results=0):
    body = (_double(1, min_lon) + _double(2, min_lat) + _double(3, max_lon) +
            _double(4, max_lat))
    if max_results:
        body += bytes([5 << 3]) + _varint(max_results)
    return body


def grpc_frame(message):
    return b"\0" + struct.pack(">I", len(message)) + message


def request_headers(path, authority="127.0.0.1"):
    return [(":method", "POST"), (":scheme", "http"), (":path", path),
            (":authority", authority), ("content-type", "application/grpc"),
            ("te", "trailers")]


# --- the service ----------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fixture:
    """An index of the sample documents and an overlay of `stations`
    chargers in a temporary directory (kept for reuse under
    $VARNU_HOSTILE_DIR when set)."""

    def __init__(self, stations=None):
        if stations is None:
            stations = int(os.environ.get("VARNU_HOSTILE_STATIONS", "20000"))
        base = os.environ.get("VARNU_HOSTILE_DIR")
        if base:
            os.makedirs(base, exist_ok=True)
            self.dir = base
        else:
            self._tmp = tempfile.TemporaryDirectory(prefix="varnu-hostile-")
            self.dir = self._tmp.name
        self.manifest = os.path.join(self.dir, "index/core-search-manifest.json")
        if not os.path.exists(self.manifest):
            subprocess.run([INDEX_BUILD, "--force", "--with-index",
                            os.path.join(ROOT, "data/sample/documents.jsonl"),
                            os.path.join(self.dir, "index")],
                           check=True, stdout=subprocess.DEVNULL)
        self.overlay = os.path.join(self.dir, "chargers-%d.json" % stations)
        if not os.path.exists(self.overlay):
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts/gen-overlay.py"),
                            str(stations), "1", "-o", self.overlay],
                           check=True, stdout=subprocess.DEVNULL)


class Service:
    """The real binary on 127.0.0.1 with the given extra options."""

    def __init__(self, fixture, *options, preexec_fn=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [SERVICE, "--search-manifest", fixture.manifest,
             "--charger-overlay", fixture.overlay,
             "--listen", "127.0.0.1:%d" % self.port, *options],
            stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn,
            env=dict(os.environ, NO_COLOR="1"))
        deadline = time.monotonic() + 120
        while True:
            if self.proc.poll() is not None:
                self.log.seek(0)
                fail("service ended at start-up:\n" + self.log.read().decode())
            try:
                call(self.port, BOX_PATH, box_request(0, 0, 0, 0), timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    fail("service did not come up")
                time.sleep(0.1)

    def rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# --- raw HTTP/2 -------------------------------------------------------------


class H2:
    """One client connection, driven by hand."""

    def __init__(self, port, timeout=10, window=None, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        config = h2.config.H2Configuration(client_side=True, header_encoding=None)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if window:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.responses = {}
        self.closed = False
        self.goaway = None
        self.resets = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send_raw(self, data):
        self.sock.sendall(data)

    def start(self, path, body=None):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, request_headers(path), end_stream=body is None)
        if body is not None:
            self.conn.send_data(stream, body, end_stream=True)
        self.flush()
        return stream

    def pump(self):
        """Reads once; returns False when the server closed."""
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(
                    event.flow_controlled_length, event.stream_id)
                self.responses.setdefault(event.stream_id, {"data": b""})
                self.responses[event.stream_id]["data"] += event.data
            elif isinstance(event, (h2.events.TrailersReceived,
                                    h2.events.ResponseReceived)):
                r = self.responses.setdefault(event.stream_id, {"data": b""})
                for name, value in event.headers:
                    r[name] = value
            elif isinstance(event, h2.events.StreamEnded):
                self.responses.setdefault(event.stream_id, {"data": b""})["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event.error_code
        try:
            self.flush()
        except OSError:
            pass
        return True

    def wait(self, stream):
        while not self.responses.get(stream, {}).get("ended") and stream not in self.resets:
            if not self.pump():
                raise ConnectionError("connection closed")
        return self.responses.get(stream)

    def close(self):
        self.sock.close()


def call(port, path, message, timeout=10):
    c = H2(port, timeout=timeout)
    try:
        r = c.wait(c.start(path, grpc_frame(message)))
        if r is None or r.get(b"grpc-status") != b"0":
            raise OSError("call failed: %r" % (r,))
        return r
    finally:
        c.close()


def wait_closed(sock, seconds):
    """True iff the server closes `sock` (EOF or reset) within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(min(0.2, max(left, 0.001)))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True


# --- the well-behaved client --------------------------------------------------


def _good_client(port, seconds, out):
    latencies = []
    errors = []
    deadline = time.monotonic() + seconds
    c = None
    message = grpc_frame(box_request(8.4, 47.3, 8.6, 47.4, 10))
    while time.monotonic() < deadline:
        try:
            if c is None:
                c = H2(port, timeout=10)
            t0 = time.perf_counter()
            r = c.wait(c.start(BOX_PATH, message))
            latencies.append(time.perf_counter() - t0)
            if r.get(b"grpc-status") != b"0":
                errors.append("status %r" % r.get(b"grpc-status"))
        except OSError as e:
            errors.append(repr(e))
            c = None
            time.sleep(0.05)
        time.sleep(0.005)
    out.put(json.dumps({"latencies": latencies, "errors": errors}))


class GoodClient:
    """Box queries on one connection in a process of their own for `seconds`
    (reconnecting if the connection fails)."""

    def __init__(self, port, seconds):
        self.queue = multiprocessing.Queue()
        self.proc = multiprocessing.Process(target=_good_client,
                                            args=(port, seconds, self.queue))
        self.proc.start()

    def result(self):
        r = json.loads(self.queue.get(timeout=600))
        self.proc.join()
        lat = sorted(r["latencies"])
        r["count"] = len(lat)
        r["p50_ms"] = lat[len(lat) // 2] * 1000 if lat else float("inf")
        r["p99_ms"] = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000 if lat else float("inf")
        return r


# The well-behaved client's p99 bound. run-all.sh keeps the 50 ms that
# matters on a machine of its own; the quick checks under CTest share the
# machine with other tests and only make sure the client is still served.
P99_BOUND_MS = float(os.environ.get("VARNU_HOSTILE_P99_MS", "50"))


def check_good_client(r, p99_bound_ms=P99_BOUND_MS):
    log("well-behaved client: %d calls, p50 %.1f ms, p99 %.1f ms, %d errors"
        % (r["count"], r["p50_ms"], r["p99_ms"], len(r["errors"])))
    if r["count"] == 0:
        fail("the well-behaved client got no answer")
    if r["errors"]:
        fail("the well-behaved client failed: %s" % r["errors"][:3])
    if r["p99_ms"] > p99_bound_ms:
        fail("well-behaved p99 %.1f ms > %d ms" % (r["p99_ms"], p99_bound_ms))


def back_to_baseline(rss, baseline):
    """Within 20 % of the baseline; a few MiB of allocator bookkeeping are
    allowed on the small baselines of the quick checks."""
    return rss <= max(baseline * 1.2, baseline + 4 * MiB)


def check_rss(before, peak, after, allowed_growth=None):
    """Fails unless RSS grew by at most `allowed_growth` bytes over `before`
    (when given) and came back to it (back_to_baseline)."""
    if allowed_growth is not None and peak - before > allowed_growth:
        fail("RSS grew by %d MiB, at most %d MiB allowed"
             % ((peak - before) // MiB, allowed_growth // MiB))
    if not back_to_baseline(after, before):
        fail("RSS %d MiB did not come back to %d MiB" % (after // MiB, before // MiB))


def settle_rss(service, baseline, seconds=None):
    """Waits up to `seconds` for RSS to come back to `baseline`
    (back_to_baseline); returns the last reading."""
    if seconds is None:
        seconds = float(os.environ.get("VARNU_HOSTILE_SETTLE", "10"))
    deadline = time.monotonic() + seconds
    rss = service.rss()
    while time.monotonic() < deadline:
        rss = service.rss()
        if back_to_baseline(rss, baseline):
            break
        time.sleep(0.25)
    return rss


def report(name, before, peak, after, good, cut_off):
    row = {"attack": name, "rss_before_mb": round(before / MiB, 1),
           "rss_peak_mb": round(peak / MiB, 1), "rss_after_mb": round(after / MiB, 1),
           "good_p99_ms": round(good["p99_ms"], 1), "attacker_cut_off": cut_off}
    log("RESULT " + json.dumps(row))
    return row


# --- raw frames, for attackers that break what an HTTP/2 library enforces ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ENHANCE_YOUR_CALM = 11
REFUSED_STREAM = 7


def raw_frame(kind, flags, stream, payload=b""):
    return (struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) +
            struct.pack(">I", stream) + payload)


class RawConn:
    """A connection that writes frames as given and only notes what comes
    back: resets, GOAWAY and the end of the connection."""

    def __init__(self, port, timeout=10, handshake=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.resets = {}
        self.goaway = None
        self.closed = False
        if handshake:
            self.sock.sendall(PREFACE + raw_frame(4, 0, 0))

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, timeout=None):
        """Reads once and parses whole frames; False once the server closed."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += data
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, stream = self.buf[3], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            if kind == 3:
                self.resets[stream] = int.from_bytes(payload[:4], "big")
            elif kind == 7:
                self.goaway = int.from_bytes(payload[4:8], "big")
        return True

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.pump(timeout=0.2):
            pass

    def close(self):
        self.sock.close()
