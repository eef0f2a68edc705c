#!/usr/bin/env python3
"""The JSON port of the real binary, end to end: nothing new listens without
--http-listen; with it, a table of requests and their exact statuses and
answers, keep-alive, the API description and the page's headers, CORS for
the listed origin only, and the bounds: an oversized body, a client that
stalls inside its request and one that sends nothing."""

import json
import os
import socket
import sys

import webport
from hostile import fail, log, wait_closed

SEARCH = webport.SEARCH
BOX = webport.BOX
CHECK = "/grpc.health.v1.Health/Check"
GEO = {"/varnu_search.VarnuGeoService/" + m for m in
       ("GetNearestChargingStations", "GetChargingStationsAlongRoute", "WhatIsHere")}
# The REST-style routes of json_gateway/http_rules.yaml and the method path
# each calls.
REST = {
    "/v1/locations:search": SEARCH,
    "/v1/chargers:inBox": BOX,
    "/v1/chargers:nearest": "/varnu_search.VarnuGeoService/GetNearestChargingStations",
    "/v1/chargers:alongRoute": "/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute",
    "/v1/places:whatIsHere": "/varnu_search.VarnuGeoService/WhatIsHere",
    "/v1/health": CHECK,
}


def listening_sockets(pid):
    """The TCP sockets in LISTEN state that process `pid` holds."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    count += 1
    return count


def raw(port, data, read=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(data)
    if not read:
        return s
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def check(cond, message):
    if not cond:
        fail(message)


def main():
    fixture = webport.fixture()
    with webport.hostile.Service(fixture) as plain:
        check(listening_sockets(plain.proc.pid) == 1,
              "without --http-listen the service listens on one port only")

    with webport.WebService(fixture, "--http-cors-origins", "https://app.example",
                            "--handshake-timeout", "1s", "--idle-timeout", "2s") as svc:
        check(listening_sockets(svc.proc.pid) == 2, "gRPC and JSON ports")

        # Calls: (method, path, JSON body or None, status, exact answer or a check).
        cases = [
            ("GET", SEARCH + "?query=bahnhofstrasse%2094&limit=1", None, 200,
             lambda a: a["hits"][0]["text"] == "Bahnhofstrasse 94"
             and isinstance(a["hits"][0]["docKey"], str) and "codeB" not in a["hits"][0]),
            ("POST", SEARCH, {"query": "zurich", "fold_accents": True, "limit": 3}, 200,
             lambda a: len(a["hits"]) == 3 and all("Zürich" in h["text"] for h in a["hits"])),
            ("POST", SEARCH, {"query": "frnkfurt", "maxTypos": 1}, 200, {}),
            ("GET", BOX + "?minLongitude=8.4&minLatitude=47.3&maxLongitude=8.7"
             "&maxLatitude=47.5&maxResults=5", None, 200,
             lambda a: len(a["stations"]) == 5
             and all(isinstance(s["id"], str) for s in a["stations"])),
            ("POST", CHECK, {}, 200, {"status": "SERVING"}),
            ("GET", SEARCH + "?query=x", None, 400,
             {"code": 3, "message": "query must be at least 2 characters"}),
            ("POST", SEARCH, {"query": "zurich", "colour": "red"}, 400,
             lambda a: a["code"] == 3 and "colour" in a["message"]),
            ("POST", SEARCH, {"query": "zurich", "limit": "many"}, 400,
             lambda a: a["code"] == 3 and "limit" in a["message"]),
            ("POST", SEARCH, b'{"query":', 400, lambda a: a["code"] == 3),
            ("GET", SEARCH + "?query=zurich&limit=2&limit=3", None, 400,
             {"code": 3, "message": 'query parameter "limit" given more than once'}),
            ("GET", "/varnu_search.VarnuSearchService/Nothing", None, 404,
             {"code": 5, "message": "no route for /varnu_search.VarnuSearchService/Nothing"}),
            ("PUT", SEARCH, None, 405,
             {"code": 12, "message": "method PUT not allowed on " + SEARCH}),
        ]
        for method, path, body, status, expected in cases:
            headers = {}
            if body is not None:
                headers["Content-Type"] = "application/json"
                if not isinstance(body, bytes):
                    body = json.dumps(body).encode()
            got_status, got_headers, data = svc.request(method, path, body, headers)
            answer = json.loads(data)
            ok = got_status == status and (
                expected(answer) if callable(expected) else answer == expected)
            check(ok and got_headers.get("Content-Type") == "application/json",
                  "%s %s: %d %r" % (method, path, got_status, answer))
        log("%d calls answered as expected" % len(cases))

        # Each REST-style route answers byte for byte as its method's path.
        route_body = {"points": [{"latitude": 47.37, "longitude": 8.54},
                                 {"latitude": 47.05, "longitude": 8.31}], "corridorM": 1000}
        rest_cases = [
            ("GET", "/v1/locations:search?query=bahnhofstr&limit=3&completeLastToken=true"
             "&maxTypos=1&foldAccents=true", None, lambda a: len(a["hits"]) == 3),
            ("GET", "/v1/chargers:inBox?minLongitude=8.4&minLatitude=47.3&maxLongitude=8.6"
             "&maxLatitude=47.4&maxResults=5", None, lambda a: len(a["stations"]) == 5),
            ("GET", "/v1/chargers:nearest?point.latitude=47.37&point.longitude=8.54"
             "&maxResults=5&filter.minPowerKw=50", None,
             lambda a: 0 < len(a["stations"]) <= 5
             and all(max([s.get("powerKw", 0)] + [o.get("powerKw", 0) for o in
                          s.get("connectorOffers", [])]) >= 50 for s in a["stations"])),
            ("POST", "/v1/chargers:alongRoute", route_body, lambda a: len(a["stations"]) > 0),
            ("GET", "/v1/places:whatIsHere?point.latitude=47.3698&point.longitude=8.5207"
             "&radiusM=2000", None, lambda a: len(a["places"]) > 0),
            ("GET", "/v1/health?service=varnu_search.VarnuSearchService", None,
             lambda a: a == {"status": "SERVING"}),
        ]
        for method, target, body, expected in rest_cases:
            path, _, query = target.partition("?")
            headers, data = {}, None
            if body is not None:
                headers["Content-Type"] = "application/json"
                data = json.dumps(body).encode()
            status, _, answer = svc.request(method, target, data, headers)
            check(status == 200 and expected(json.loads(answer)),
                  "%s %s: %d %r" % (method, target, status, answer[:200]))
            own = REST[path] + ("?" + query if query else "")
            _, _, same = svc.request(method, own, data, headers)
            check(answer == same, "%s answers as %s: %r, %r" % (path, own, answer[:80], same[:80]))
        status, headers, answer = svc.request("POST", "/v1/locations:search", b"{}",
                                              {"Content-Type": "application/json"})
        check(status == 405 and headers.get("Allow") == "GET, HEAD, OPTIONS"
              and json.loads(answer)["code"] == 12, "a REST route takes its verb only")
        log("%d REST-style routes answer as their methods" % len(rest_cases))

        status, _, data = svc.request("POST", SEARCH, b'{"query":"zurich"}',
                                      {"Content-Type": "text/plain"})
        check(status == 415, "a body that is not JSON: %d" % status)

        # Keep-alive: three requests on one connection.
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", svc.http_port, timeout=30)
        for _ in range(3):
            conn.request("GET", SEARCH + "?query=bahnhofstrasse&limit=1")
            r = conn.getresponse()
            check(r.status == 200 and json.loads(r.read())["hits"], "keep-alive call")
        conn.close()

        # The page, Leaflet and the API description.
        status, headers, page = svc.request("GET", "/")
        csp = headers.get("Content-Security-Policy", "")
        check(status == 200 and "script-src 'self'" in csp and "default-src 'none'" in csp,
              "page headers: %r" % headers)
        check(b"<script>" not in page and b"http" not in page, "no inline script, no other host")
        status, _, leaflet = svc.request("GET", "/leaflet/leaflet.min.js")
        check(status == 200 and b".version=\"1." in leaflet, "Leaflet served")
        status, _, api = svc.request("GET", "/openapi.json")
        api = json.loads(api)
        check(api["openapi"].startswith("3.") and
              set(api["paths"]) == {SEARCH, BOX, CHECK} | GEO | set(REST),
              "API paths: %r" % list(api["paths"]))
        check(set(api["paths"][SEARCH]) == {"get", "post"}, "search by GET and POST")
        check(set(api["paths"]["/v1/locations:search"]) == {"get"}
              and set(api["paths"]["/v1/chargers:alongRoute"]) == {"post"}, "REST verbs")
        status, headers, body = svc.request("HEAD", "/openapi.json")
        check(status == 200 and body == b"" and int(headers["Content-Length"]) > 1000, "HEAD")

        # CORS: the listed origin only.
        status, headers, _ = svc.request("OPTIONS", BOX, headers={
            "Origin": "https://app.example", "Access-Control-Request-Method": "POST"})
        check(status == 204 and headers.get("Access-Control-Allow-Origin") ==
              "https://app.example", "preflight: %r" % headers)
        _, headers, _ = svc.request("GET", BOX, headers={"Origin": "https://other.example"})
        check("Access-Control-Allow-Origin" not in headers, "another origin gets no CORS")

        # Bounds: a body beyond 4 MiB is refused before it is read.
        answer = raw(svc.http_port, b"POST " + SEARCH.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 4194305\r\n\r\n")
        check(answer.startswith(b"HTTP/1.1 413 "), "oversized body: %r" % answer[:60])
        # A client that stalls inside its request head gets 408, then the close.
        answer = raw(svc.http_port, b"GET / HTTP/1.1\r\nHost: x\r\n")
        check(answer.startswith(b"HTTP/1.1 408 "), "stalled head: %r" % answer[:60])
        # A client that stalls inside its body too.
        answer = raw(svc.http_port, b"POST " + SEARCH.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{")
        check(answer.startswith(b"HTTP/1.1 408 "), "stalled body: %r" % answer[:60])
        # A client that sends nothing is closed without a word.
        s = raw(svc.http_port, b"", read=False)
        check(wait_closed(s, 60), "an idle client is closed")
        s.close()
        check(svc.alive(), "the service lives on")
    log("PASS")


if __name__ == "__main__":
    sys.exit(main())
