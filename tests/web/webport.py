"""Shared pieces of the JSON port's end-to-end checks: the real varnu-search
with --http-listen on the sample index and a generated overlay, HTTP/1.1
requests, and whether the service serves the geography calls (asked of
server reflection over raw HTTP/2).

Everything talks to 127.0.0.1 only."""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
import hostile  # noqa: E402  (the fixture, the service process, raw HTTP/2)

SEARCH = "/varnu_search.VarnuSearchService/SearchLocations"
BOX = "/varnu_search.VarnuSearchService/GetChargingStationsInBox"
GEO_SERVICE = "varnu_search.VarnuGeoService"
SKIP = 77


class WebService(hostile.Service):
    """The real binary with the JSON port on a free port of its own."""

    def __init__(self, fixture, *options):
        self.http_port = hostile.free_port()
        super().__init__(fixture, "--http-listen", "127.0.0.1:%d" % self.http_port, *options)
        deadline = time.monotonic() + 60
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    hostile.fail("JSON port did not come up")
                time.sleep(0.05)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on a new connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def json(self, method, path, body=None):
        headers = {}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body).encode()
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data)


def serves_geography(service):
    """True iff server reflection lists the geography service."""
    # ServerReflectionRequest { list_services = 7: "" }
    message = b"\x3a\x00"
    c = hostile.H2(service.port)
    try:
        stream = c.start("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                         hostile.grpc_frame(message))
        while not c.responses.get(stream, {}).get("data") and stream not in c.resets:
            if not c.pump():
                break
        return GEO_SERVICE.encode() in c.responses.get(stream, {}).get("data", b"")
    finally:
        c.close()


def fixture():
    return hostile.Fixture(stations=int(os.environ.get("VARNU_WEB_STATIONS", "3000")))
