#!/usr/bin/python3
"""Sends the same requests to two builds of varnu-search and compares the
answers byte for byte.

    scripts/compare-answers.py --old BIN --new BIN [--jsonl FILE | --index DIR]
        [--overlay FILE] [--requests N] [--seed S] [--with-index] [--with-terms]

Each binary runs on 127.0.0.1 on a copy of its own of the index directory and
of the overlay (the service writes bucket index files into the index). Both
get the same list of requests over raw HTTP/2, one connection per request:
searches made of words of the index's own documents, forgiving searches,
boxes, edge queries, unknown fields and wrong wire types, malformed messages,
odd headers and paths, and the standard services. For every request the
response headers in order (without `date`), the DATA bytes, the trailers, a
RST_STREAM code and a GOAWAY code are compared; one line is printed per
difference, then "N of N identical". Exit status 1 on any difference.

--index DIR takes a built index (core-search-manifest.json) and the JSON Lines
file it was built from (--jsonl FILE, or the one *.jsonl file in DIR). Without
--index the index is built from --jsonl (default: data/sample/documents.jsonl)
with the new build's varnu-index-build, with --with-index and --with-terms
passed on. Without --overlay, one of 5,000 stations (scripts/gen-overlay.py
5000 1) is used. The same seed, request count and input give the same
requests.
"""

import argparse
import glob
import gzip
import json
import math
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unicodedata

import h2.config
import h2.connection
import h2.events
import h2.exceptions

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = "/varnu_search.VarnuSearchService/"
SEARCH = SERVICE + "SearchLocations"
BOX = SERVICE + "GetChargingStationsInBox"
HEALTH = "/grpc.health.v1.Health/Check"
REFLECTION = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
REFLECTION_ALPHA = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"

# --- protobuf, by hand -------------------------------------------------------


def varint(value):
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


def key(field, wire):
    return varint(field << 3 | wire)


def f_varint(field, value):
    return key(field, 0) + varint(value)


def f_double(field, value):
    return key(field, 1) + struct.pack("<d", value)


def f_bytes(field, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return key(field, 2) + varint(len(value)) + value


def f_fixed32(field, value):
    return key(field, 5) + struct.pack("<I", value)


def search_message(query=None, limit=None, lat=None, lon=None, radius=None,
                   complete=None, typos=None, fold=None):
    """A SearchLocationsRequest; None leaves a field out, so an explicit 0
    is written as such."""
    out = b""
    if query is not None:
        out += f_bytes(1, query)
    if limit is not None:
        out += f_varint(2, limit)
    if lat is not None:
        out += f_double(3, lat)
    if lon is not None:
        out += f_double(4, lon)
    if radius is not None:
        out += f_double(5, radius)
    if complete is not None:
        out += f_varint(10, int(complete))
    if typos is not None:
        out += f_varint(11, typos)
    if fold is not None:
        out += f_varint(12, int(fold))
    return out


def box_message(west, south, east, north, max_results=None):
    out = (f_double(1, west) + f_double(2, south) + f_double(3, east) +
           f_double(4, north))
    if max_results is not None:
        out += f_varint(5, max_results)
    return out


def grpc_frame(message, flag=0):
    return bytes([flag]) + struct.pack(">I", len(message)) + message


# --- reading answers, for the difference lines -------------------------------

HIT = {1: ("doc_key", "u"), 2: ("code_a", "i"), 3: ("code_b", "i"),
       4: ("ref_index", "i"), 5: ("lat", "d"), 6: ("lon", "d"), 7: ("text", "s"),
       8: ("score", "d")}
STATION = {1: ("id", "i"), 2: ("lat", "d"), 3: ("lon", "d"), 4: ("name", "s"),
           5: ("power_kw", "d")}
SCHEMAS = {SEARCH: {1: ("hit", HIT)}, BOX: {1: ("station", STATION)}}


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def render_message(data, schema):
    """A readable form of a protobuf message, by `schema` where known."""
    parts = []
    pos = 0
    while pos < len(data):
        tag, pos = read_varint(data, pos)
        field, wire = tag >> 3, tag & 7
        name, kind = schema.get(field, ("f%d" % field, None)) if schema else ("f%d" % field, None)
        if wire == 0:
            value, pos = read_varint(data, pos)
            if kind == "i" and value >= 1 << 63:
                value -= 1 << 64
            parts.append("%s=%d" % (name, value))
        elif wire == 1:
            raw = data[pos:pos + 8]
            pos += 8
            parts.append("%s=%r" % (name, struct.unpack("<d", raw)[0]))
        elif wire == 5:
            parts.append("%s=0x%s" % (name, data[pos:pos + 4].hex()))
            pos += 4
        elif wire == 2:
            length, pos = read_varint(data, pos)
            raw = data[pos:pos + length]
            pos += length
            if isinstance(kind, dict):
                parts.append("%s{%s}" % (name, render_message(raw, kind)))
            else:
                try:
                    parts.append("%s=%s" % (name, json.dumps(raw.decode("utf-8"), ensure_ascii=False)))
                except UnicodeDecodeError:
                    parts.append("%s=0x%s" % (name, raw.hex()))
        else:
            raise ValueError("wire type %d" % wire)
        if pos > len(data):
            raise ValueError("truncated")
    return " ".join(parts)


def render_data(data, path):
    """The gRPC messages of a response body, decoded where they parse."""
    out = []
    pos = 0
    while pos + 5 <= len(data):
        flag = data[pos]
        length = struct.unpack(">I", data[pos + 1:pos + 5])[0]
        message = data[pos + 5:pos + 5 + length]
        pos += 5 + length
        try:
            out.append("[%s%s]" % ("compressed " if flag else "",
                                   render_message(message, SCHEMAS.get(path))))
        except (ValueError, struct.error):
            out.append("[0x%s]" % message.hex())
    if pos != len(data):
        out.append("+0x%s" % data[pos:].hex())
    return " ".join(out) if out else "(none)"


# --- the requests --------------------------------------------------------------


class Request:
    """One call: a path, headers after gRPC's usual ones (or in their place),
    and a body sent as the given DATA frames (None: the headers end the
    stream)."""

    def __init__(self, label, path, body=None, extra=(), chunks=None,
                 headers=None):
        self.label = label
        self.path = path
        self.extra = list(extra)
        self.headers = headers
        if chunks is None and body is not None:
            chunks = [body]
        self.chunks = chunks

    def header_list(self):
        if self.headers is not None:
            return self.headers
        return [(":method", "POST"), (":scheme", "http"), (":path", self.path),
                (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                ("te", "trailers")] + self.extra

    def describe(self):
        body = b"".join(self.chunks) if self.chunks is not None else None
        extra = "".join(" %s: %s" % h for h in self.extra)
        return "%s %s%s body=%s" % (self.label, self.path, extra,
                                    "none" if body is None else "0x" + body.hex())


WORD = re.compile(r"\w+", re.UNICODE)
SEPARATORS = " ,;·-/"


def read_documents(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            d = json.loads(line)
            docs.append((d["text"], float(d["lat"]), float(d["lon"])))
    if not docs:
        sys.exit("compare-answers: no documents in %s" % path)
    return docs


def strip_accents(text):
    return "".join(c for c in unicodedata.normalize("NFD", text)
                   if not unicodedata.combining(c))


def add_accents(word, rng):
    table = {"a": "ä", "o": "ö", "u": "ü", "e": "é", "s": "ß", "c": "ç", "n": "ñ", "i": "î"}
    chars = list(word)
    spots = [i for i, c in enumerate(chars) if c.lower() in table]
    if spots:
        i = rng.choice(spots)
        chars[i] = table[chars[i].lower()]
    return "".join(chars)


def typo(word, rng):
    if len(word) < 2:
        return word + "x"
    i = rng.randrange(len(word) - 1)
    kind = rng.randrange(4)
    if kind == 0:  # substitution
        return word[:i] + rng.choice("aeiorstnx") + word[i + 1:]
    if kind == 1:  # deletion
        return word[:i] + word[i + 1:]
    if kind == 2:  # insertion
        return word[:i] + rng.choice("aeiorstnx") + word[i:]
    return word[:i] + word[i + 1] + word[i] + word[i + 2:]  # swap


def recase(word, rng):
    return rng.choice([word, word, word.lower(), word.upper(), word.title()])


def pick_words(docs, rng, count):
    """`count` words, mostly from one document, sometimes from others."""
    words = []
    text = rng.choice(docs)[0]
    for _ in range(count):
        if rng.random() < 0.2:
            text = rng.choice(docs)[0]
        tokens = WORD.findall(text)
        if tokens:
            words.append(rng.choice(tokens))
    return words or ["x"]


def focus(docs, rng):
    """Focus fields: none, a document's place or a random one, with radii."""
    if rng.random() < 0.5:
        return {}
    if rng.random() < 0.7:
        _, lat, lon = rng.choice(docs)
        lat += rng.uniform(-0.05, 0.05)
        lon += rng.uniform(-0.05, 0.05)
    else:
        lat, lon = rng.uniform(-90, 90), rng.uniform(-180, 180)
    radius = rng.choice([0.0, 1.0, 100.0, 1000.0, 25000.0, 500000.0, -10.0, 1e9])
    return {"lat": lat, "lon": lon, "radius": radius}


LIMITS = [None, 0, 1, 5, 100, 1000, -3]


def random_search(docs, rng, n):
    words = [recase(w, rng) for w in pick_words(docs, rng, rng.randint(1, 3))]
    query = rng.choice([" ", " ", ", ", " · "]).join(words)
    return Request("search#%d %r" % (n, query), SEARCH,
                   grpc_frame(search_message(query, rng.choice(LIMITS), **focus(docs, rng))))


def random_forgiving(docs, rng, n):
    words = pick_words(docs, rng, rng.randint(1, 3))
    changed = []
    for w in words:
        r = rng.random()
        if r < 0.3:
            w = typo(w, rng)
        elif r < 0.45 and len(w) > 2:
            w = typo(typo(w, rng), rng)
        elif r < 0.6:
            w = strip_accents(w)
        elif r < 0.7:
            w = add_accents(w, rng)
        changed.append(recase(w, rng))
    if rng.random() < 0.5:  # the last word cut short, as while typing
        last = changed[-1]
        changed[-1] = last[:rng.randint(1, max(1, len(last)))]
    query = " ".join(changed)
    if rng.random() < 0.1:
        query += rng.choice([" ", ","])
    complete = rng.choice([None, False, True, True])
    typos = rng.choice([None, 0, 1, 2, 3, -1])
    fold = rng.choice([None, False, True, True])
    return Request("forgiving#%d %r complete=%s typos=%s fold=%s" % (n, query, complete, typos, fold),
                   SEARCH, grpc_frame(search_message(query, rng.choice(LIMITS), complete=complete,
                                                     typos=typos, fold=fold, **focus(docs, rng))))


def read_stations(path):
    """(lat, lon) of the overlay's stations, in object or positional form."""
    with open(path, encoding="utf-8") as f:
        records = json.load(f)
    places = []
    for r in records:
        try:
            lat, lon = (r["lat"], r["lon"]) if isinstance(r, dict) else (r[2], r[3])
            places.append((float(lat), float(lon)))
        except (KeyError, IndexError, TypeError, ValueError):
            continue
    return places


def random_box(stations, rng, n):
    kind = rng.random()
    if kind < 0.7:  # around a station, or anywhere in central Europe
        if stations and rng.random() < 0.6:
            lat, lon = rng.choice(stations)
            lat += rng.uniform(-0.01, 0.01)
            lon += rng.uniform(-0.01, 0.01)
        else:
            lat, lon = rng.uniform(45.5, 54.5), rng.uniform(5.5, 17.5)
        h = rng.choice([0.001, 0.01, 0.05, 0.2, 1.0, 5.0])
        w = h * rng.uniform(0.5, 2.0)
        west, south, east, north = lon - w, lat - h, lon + w, lat + h
    elif kind < 0.8:  # anywhere
        a, b = sorted(rng.uniform(-180, 180) for _ in range(2))
        c, d = sorted(rng.uniform(-90, 90) for _ in range(2))
        west, south, east, north = a, c, b, d
    elif kind < 0.9:  # turned round
        lat, lon = rng.uniform(45.5, 54.5), rng.uniform(5.5, 17.5)
        west, south, east, north = lon + 0.5, lat + 0.5, lon - 0.5, lat - 0.5
    else:  # a point
        lat, lon = rng.uniform(45.5, 54.5), rng.uniform(5.5, 17.5)
        west, south, east, north = lon, lat, lon, lat
    max_results = rng.choice([None, 0, 1, 10, 800, 5000, -1])
    return Request("box#%d %.6f,%.6f,%.6f,%.6f max=%s" % (n, west, south, east, north, max_results),
                   BOX, grpc_frame(box_message(west, south, east, north, max_results)))


def fixed_requests(docs):
    """The edge cases, the same for every seed."""
    reqs = []
    text = docs[0][0]
    word = (WORD.findall(text) or ["x"])[0]
    accented = next((w for t, _, _ in docs for w in WORD.findall(t) if strip_accents(w) != w), "Zürich")

    def search(label, message, **kw):
        reqs.append(Request("edge " + label, SEARCH, grpc_frame(message), **kw))

    # Edge queries.
    for label, query in [("empty", ""), ("one char", word[:1]), ("one char upper", word[:1].upper()),
                         ("digit", "1"), ("only separators", " ,;·-/ \t\n"), ("spaces", "   "),
                         ("accented", accented), ("accents removed", strip_accents(accented)),
                         ("accented upper", accented.upper()), ("combining", unicodedata.normalize("NFD", accented)),
                         ("emoji", "\U0001F600 " + word), ("nul", word + "\0" + word),
                         ("long word", word * 200), ("many words", " ".join([word] * 300)),
                         ("whole text", text), ("whole text upper", text.upper()),
                         ("cjk", "東京 " + word), ("ß", "straße"), ("ss", "strasse")]:
        search("query " + label, search_message(query))
        search("query %s fold+complete+typos" % label, search_message(query, complete=True, typos=2, fold=True))
    for label, raw in [("invalid utf-8", b"\xff\xfe" + word.encode()), ("lone continuation", b"\x80"),
                       ("overlong", b"\xc0\xaf"), ("surrogate", b"\xed\xa0\x80"), ("truncated", "ü".encode()[:1])]:
        search("query " + label, f_bytes(1, raw))
    search("no fields", b"")
    for limit in [0, 1, 5, 100, 101, 1000, -3, -1, 2 ** 31 - 1, -2 ** 31]:
        search("limit %d" % limit, search_message(word, limit))
    for label, (lat, lon, radius) in [("nan", (math.nan, math.nan, 1000.0)), ("inf radius", (47.0, 8.0, math.inf)),
                                      ("nan radius", (47.0, 8.0, math.nan)), ("pole", (90.0, 0.0, 1000.0)),
                                      ("out of range", (123.0, 400.0, 1000.0)), ("zero radius", (47.0, 8.0, 0.0)),
                                      ("negative radius", (47.0, 8.0, -1.0))]:
        search("focus " + label, search_message(word, 5, lat, lon, radius))
    search("typos 100", search_message(word, typos=100))
    search("typos min int32", search_message(word, typos=-2 ** 31))
    search("bool 2", f_bytes(1, word) + f_varint(10, 2) + f_varint(12, 255))

    # Unknown fields and wrong wire types.
    q = f_bytes(1, word)
    search("field 6 string", q + f_bytes(6, "anything"))
    search("field 9 varint", q + f_varint(9, 12345))
    search("fields 6..9 mixed", f_bytes(6, "x") + q + f_varint(7, 1) + f_double(8, 1.5) + f_fixed32(9, 7))
    search("field 99 and 536870911", q + f_varint(99, 1) + f_bytes(536870911, "z"))
    search("field 10 as bytes", q + f_bytes(10, "1"))
    search("field 10 as fixed64", q + f_double(10, 1.0))
    search("field 11 as bytes", q + f_bytes(11, "\x01"))
    search("field 11 as fixed32", q + f_fixed32(11, 1))
    search("field 12 as fixed64", q + f_double(12, 1.0))
    search("field 12 as bytes", q + f_bytes(12, ""))
    search("field 1 as varint", f_varint(1, 5))
    search("field 2 as bytes", q + f_bytes(2, "5"))
    search("field 3 as varint", q + f_varint(3, 47) + f_double(4, 8.0) + f_double(5, 100.0))
    search("query twice", q + f_bytes(1, "Zürich"))
    search("limit twice", q + f_varint(2, 1) + f_varint(2, 5))
    search("fields reversed", f_varint(12, 1) + f_varint(11, 1) + f_varint(10, 1) + f_double(5, 1e5) +
           f_double(4, 8.5) + f_double(3, 47.3) + f_varint(2, 3) + q)
    search("start/end group", q + key(6, 3) + key(6, 4))
    reqs.append(Request("edge box field 6 string", BOX, grpc_frame(box_message(5, 45, 18, 55, 3) + f_bytes(6, "x"))))
    reqs.append(Request("edge box field 5 as bytes", BOX, grpc_frame(box_message(5, 45, 18, 55) + f_bytes(5, "3"))))
    reqs.append(Request("edge box field 1 as varint", BOX, grpc_frame(f_varint(1, 5) + box_message(5, 45, 18, 55, 3)[9:])))

    # Malformed messages and frames.
    for label, message in [("truncated varint", q + b"\x10\x80"), ("length past end", b"\x0a\x10ab"),
                           ("wire type 6", q + b"\x36"), ("wire type 7", q + b"\x3f"),
                           ("field 0", b"\x00\x01" + q), ("truncated double", q + b"\x19\x00\x00"),
                           ("11-byte varint", q + b"\x10" + b"\xff" * 10 + b"\x01"),
                           ("huge length", b"\x0a\xff\xff\xff\xff\x0f"), ("end group alone", q + key(6, 4))]:
        search("malformed " + label, message)
        reqs.append(Request("edge box malformed " + label, BOX, grpc_frame(message)))
    message = search_message(word, 5)
    frame = grpc_frame(message)
    reqs.append(Request("edge missing body", SEARCH))
    reqs.append(Request("edge box missing body", BOX))
    reqs.append(Request("edge empty DATA", SEARCH, b""))
    reqs.append(Request("edge frame header only", SEARCH, frame[:5]))
    reqs.append(Request("edge frame cut short", SEARCH, frame[:-2]))
    reqs.append(Request("edge frame 3 bytes", SEARCH, frame[:3]))
    reqs.append(Request("edge trailing bytes", SEARCH, frame + b"\x00\x00"))
    reqs.append(Request("edge two messages", SEARCH, frame + frame))
    reqs.append(Request("edge split across DATA frames", SEARCH, chunks=[frame[:2], frame[2:7], frame[7:]]))
    reqs.append(Request("edge empty DATA frames around", SEARCH, chunks=[b"", frame, b""]))
    reqs.append(Request("edge flag 2", SEARCH, grpc_frame(message, 2)))
    reqs.append(Request("edge length 2^32-1", SEARCH, b"\x00\xff\xff\xff\xff" + message))
    reqs.append(Request("edge length 16 MiB", SEARCH, b"\x00\x01\x00\x00\x00" + message))
    big = search_message("a " * 300000)
    reqs.append(Request("edge 600 kB message", SEARCH, grpc_frame(big)))

    # Compression and deadlines.
    gz = gzip.compress(message, mtime=0)
    reqs.append(Request("edge gzip compressed", SEARCH, grpc_frame(gz, 1), [("grpc-encoding", "gzip")]))
    reqs.append(Request("edge gzip header, plain message", SEARCH, frame, [("grpc-encoding", "gzip")]))
    reqs.append(Request("edge compressed flag, no encoding", SEARCH, grpc_frame(message, 1)))
    reqs.append(Request("edge identity", SEARCH, frame, [("grpc-encoding", "identity")]))
    reqs.append(Request("edge unknown encoding", SEARCH, frame, [("grpc-encoding", "zstd")]))
    reqs.append(Request("edge accept-encoding gzip", SEARCH, frame, [("grpc-accept-encoding", "gzip")]))
    reqs.append(Request("edge box gzip", BOX, grpc_frame(gzip.compress(box_message(5, 45, 18, 55, 3), mtime=0), 1),
                        [("grpc-encoding", "gzip")]))
    for timeout in ["1n", "1u", "100S", "99999999H", "123456789S", "1x", "", "-1S", "1 S"]:
        reqs.append(Request("edge grpc-timeout %r" % timeout, SEARCH, frame, [("grpc-timeout", timeout)]))
    reqs.append(Request("edge two grpc-timeouts", SEARCH, frame, [("grpc-timeout", "100S"), ("grpc-timeout", "1n")]))
    reqs.append(Request("edge box grpc-timeout 1n", BOX, grpc_frame(box_message(5, 45, 18, 55, 3)),
                        [("grpc-timeout", "1n")]))

    # Headers and paths.
    base = [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"), ("te", "trailers")]
    for ctype in ["application/grpc+proto", "application/grpc+json", "application/json", "text/plain",
                  "application/grpcx"]:
        reqs.append(Request("edge content-type " + ctype, SEARCH, frame,
                            headers=base + [(":path", SEARCH), ("content-type", ctype)]))
    reqs.append(Request("edge no content-type", SEARCH, frame, headers=base + [(":path", SEARCH)]))
    reqs.append(Request("edge no te", SEARCH, frame,
                        headers=base[:3] + [(":path", SEARCH), ("content-type", "application/grpc")]))
    reqs.append(Request("edge GET", SEARCH, frame,
                        headers=[(":method", "GET")] + base[1:] + [(":path", SEARCH),
                                                                    ("content-type", "application/grpc")]))
    reqs.append(Request("edge metadata", SEARCH, frame, [("x-custom", "1"), ("x-bin", "AAEC"), ("user-agent", "cmp")]))
    for path in [SERVICE + "Nope", "/varnu_search.OtherService/SearchLocations", "/foo.Bar/Baz", "/",
                 SERVICE, SERVICE + "searchlocations", SEARCH + "/", "/grpc.health.v1.Health/Nope"]:
        reqs.append(Request("edge path", path, frame))
    reqs.append(Request("edge unknown method, no body", SERVICE + "Nope"))

    # The standard services.
    for name in ["", "varnu_search.VarnuSearchService", "no.such.Service"]:
        reqs.append(Request("edge health %r" % name, HEALTH, grpc_frame(f_bytes(1, name) if name else b"")))
    reqs.append(Request("edge health malformed", HEALTH, grpc_frame(b"\x0a\x05ab")))
    for path in [REFLECTION, REFLECTION_ALPHA]:
        for label, message in [("list services", f_bytes(7, "")),
                               ("symbol", f_bytes(4, "varnu_search.VarnuSearchService")),
                               ("file", f_bytes(3, "varnu_search.proto")),
                               ("unknown symbol", f_bytes(4, "no.Such")),
                               ("empty", b"")]:
            reqs.append(Request("edge reflection " + label, path, grpc_frame(message)))
    return reqs


def make_requests(docs, stations, count, seed):
    rng = random.Random(seed)
    reqs = fixed_requests(docs)
    n = 0
    while len(reqs) < count:
        r = rng.random()
        if r < 0.45:
            reqs.append(random_search(docs, rng, n))
        elif r < 0.7:
            reqs.append(random_forgiving(docs, rng, n))
        else:
            reqs.append(random_box(stations, rng, n))
        n += 1
    return reqs


# --- the service and the client --------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, name, binary, manifest, overlay, log_path):
        self.name = name
        self.port = free_port()
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "--search-manifest", manifest, "--charger-overlay", overlay,
             "--listen", "127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT, env=dict(os.environ, NO_COLOR="1"))

    def wait_ready(self, seconds=300):
        deadline = time.monotonic() + seconds
        while True:
            if self.proc.poll() is not None:
                with open(self.log_path, "rb") as f:
                    sys.exit("compare-answers: the %s service ended at start-up:\n%s"
                             % (self.name, f.read().decode(errors="replace")))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("compare-answers: the %s service did not come up" % self.name)
                time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def exchange(port, req, timeout):
    """Sends one request on a fresh connection; returns what came back."""
    config = h2.config.H2Configuration(client_side=True, header_encoding=None,
                                       validate_outbound_headers=False,
                                       normalize_outbound_headers=False,
                                       validate_inbound_headers=False,
                                       normalize_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    result = {"headers": None, "trailers": None, "data": b"", "headers_ended": None,
              "reset": None, "goaway": None, "end": None}
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, req.header_list(), end_stream=req.chunks is None)
        pending = list(req.chunks or [])
        sent = 0

        def send_body():
            # As much of the body as the flow-control window allows.
            nonlocal sent
            while pending:
                chunk = pending[0]
                last = len(pending) == 1
                room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
                if len(chunk) > room:
                    if room <= 0:
                        return
                    conn.send_data(stream, chunk[:room])
                    pending[0] = chunk[room:]
                    continue
                conn.send_data(stream, chunk, end_stream=last)
                pending.pop(0)
                sent += 1

        send_body()
        sock.sendall(conn.data_to_send())
        deadline = time.monotonic() + timeout
        while result["end"] is None:
            if time.monotonic() > deadline:
                result["end"] = "no answer in %g s" % timeout
                break
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                data = b""
                result["end"] = "connection error %s" % e.__class__.__name__
            if not data:
                result["end"] = result["end"] or "connection closed"
                break
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                result["end"] = "protocol error: %s" % e
                break
            for event in events:
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                    result["headers"] = [(n, v) for n, v in event.headers if n != b"date"]
                    result["headers_ended"] = event.stream_ended is not None
                elif isinstance(event, h2.events.InformationalResponseReceived):
                    result.setdefault("informational", []).append(list(event.headers))
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                    result["data"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.TrailersReceived) and event.stream_id == stream:
                    result["trailers"] = list(event.headers)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                    result["end"] = "ended"
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                    result["reset"] = int(event.error_code)
                    result["end"] = "reset"
                elif isinstance(event, h2.events.ConnectionTerminated):
                    result["goaway"] = (int(event.error_code), event.last_stream_id,
                                        event.additional_data)
                    if event.last_stream_id is not None and event.last_stream_id < stream:
                        result["end"] = "goaway"
                elif isinstance(event, h2.events.WindowUpdated):
                    pass
            if pending:
                try:
                    send_body()
                except h2.exceptions.StreamClosedError:
                    pending.clear()
            out = conn.data_to_send()
            if out:
                try:
                    sock.sendall(out)
                except OSError:
                    pass
    finally:
        sock.close()
    return result


def outcome_of(result):
    """grpc-status N, with "hits" when a message came, or how the stream ended."""
    for headers in (result["trailers"], result["headers"] if result["headers_ended"] else None):
        for name, value in headers or []:
            if name == b"grpc-status":
                return "grpc-status %s%s" % (value.decode(errors="replace"),
                                             " with message" if result["data"] else "")
    if result["reset"] is not None:
        return "reset %d" % result["reset"]
    if result["headers"]:
        for name, value in result["headers"]:
            if name == b":status":
                return "http %s" % value.decode(errors="replace")
    return result["end"] or "nothing"


FIELDS = ["headers", "headers_ended", "data", "trailers", "reset", "goaway", "end", "informational"]


def shorten(value, limit):
    text = value if isinstance(value, str) else repr(value)
    return text if len(text) <= limit else text[:limit] + "...(%d chars)" % len(text)


def differences(req, old, new, width):
    lines = []
    for field in FIELDS:
        a, b = old.get(field), new.get(field)
        if a == b:
            continue
        if field == "data":
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
            lines.append("DATA differs at byte %d (old %d bytes, new %d bytes): old %s | new %s"
                         % (at, len(a), len(b), shorten(render_data(a, req.path), width),
                            shorten(render_data(b, req.path), width)))
        else:
            lines.append("%s differ: old %s | new %s" % (field, shorten(a, width), shorten(b, width)))
    return lines


# --- the index ---------------------------------------------------------------


def prepare_index(args, work):
    if args.index:
        manifest = os.path.join(args.index, "core-search-manifest.json")
        if not os.path.exists(manifest):
            sys.exit("compare-answers: no core-search-manifest.json in %s" % args.index)
        jsonl = args.jsonl
        if not jsonl:
            found = glob.glob(os.path.join(args.index, "*.jsonl"))
            if len(found) != 1:
                sys.exit("compare-answers: give --jsonl, the documents %s was built from" % args.index)
            jsonl = found[0]
        return args.index, jsonl
    jsonl = args.jsonl or os.path.join(ROOT, "data/sample/documents.jsonl")
    builder = args.index_build or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.new))),
                                               "varnu-index-build/varnu-index-build")
    out = os.path.join(work, "index")
    command = [builder, "--created-at", "2024-01-01T00:00:00Z"]
    if args.with_index:
        command.append("--with-index")
    if args.with_terms:
        command.append("--with-terms")
    subprocess.run(command + [jsonl, out], check=True, stdout=subprocess.DEVNULL)
    return out, jsonl


def bucket_files(index_dir):
    return sorted(os.path.relpath(p, index_dir) for p in glob.glob(os.path.join(index_dir, "**"), recursive=True)
                  if os.path.isfile(p))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", required=True, help="the service binary answers are compared against")
    parser.add_argument("--new", required=True, help="the service binary under test")
    parser.add_argument("--index", help="a built index directory (and its JSON Lines file)")
    parser.add_argument("--jsonl", help="the documents; the index is built from them without --index")
    parser.add_argument("--index-build", help="varnu-index-build (default: the one beside --new)")
    parser.add_argument("--with-index", action="store_true", help="build the index with its bucket index files")
    parser.add_argument("--with-terms", action="store_true", help="build the index with its term file")
    parser.add_argument("--overlay", help="charger overlay (default: scripts/gen-overlay.py 5000 1)")
    parser.add_argument("--requests", type=int, default=600, help="number of requests (default 600)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random requests (default 1)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds to wait for one answer")
    parser.add_argument("--width", type=int, default=600, help="characters of an answer shown per difference")
    parser.add_argument("--list", action="store_true", help="print the requests and exit")
    parser.add_argument("--verbose", action="store_true", help="print each request and the old answer")
    parser.add_argument("--keep", help="keep the copies and the service logs in this new directory")
    args = parser.parse_args()

    if args.keep:
        os.makedirs(args.keep)
        work = os.path.abspath(args.keep)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="varnu-compare-")
        work = tmp.name

    index_dir, jsonl = prepare_index(args, work)
    overlay = args.overlay
    if not overlay:
        overlay = os.path.join(work, "overlay.json")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts/gen-overlay.py"), "5000", "1",
                        "-o", overlay], check=True, stdout=subprocess.DEVNULL)
    reqs = make_requests(read_documents(jsonl), read_stations(overlay), args.requests, args.seed)
    if args.list:
        for i, req in enumerate(reqs):
            print("#%d %s" % (i, req.describe()))
        return 0

    services = []
    before = None
    try:
        for name, binary in [("old", args.old), ("new", args.new)]:
            home = os.path.join(work, name)
            os.makedirs(home)
            copy = os.path.join(home, "index")
            shutil.copytree(index_dir, copy, ignore=shutil.ignore_patterns("*.jsonl"))
            shutil.copyfile(overlay, os.path.join(home, "overlay.json"))
            if before is None:
                before = bucket_files(copy)
            services.append(Service(name, binary, os.path.join(copy, "core-search-manifest.json"),
                                    os.path.join(home, "overlay.json"), os.path.join(home, "service.log")))
        for s in services:
            s.wait_ready()

        same = 0
        lines = 0
        outcomes = {}
        for i, req in enumerate(reqs):
            old = exchange(services[0].port, req, args.timeout)
            new = exchange(services[1].port, req, args.timeout)
            outcome = outcome_of(old)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if args.verbose:
                print("#%d %s -> %s %s" % (i, req.label, outcome, shorten(render_data(old["data"], req.path),
                                                                           args.width)))
            diff = differences(req, old, new, args.width)
            if not diff:
                same += 1
            for line in diff:
                print("#%d %s: %s" % (i, shorten(req.describe(), args.width), line), flush=True)
                lines += 1
            for s in services:
                if s.proc.poll() is not None:
                    print("#%d %s: the %s service ended with status %s" % (i, req.label, s.name, s.proc.returncode))
                    lines += 1
            if any(s.proc.poll() is not None for s in services):
                break

        # What the services wrote into their copies of the index.
        files = [bucket_files(os.path.join(work, s.name, "index")) for s in services]
        if files[0] != files[1]:
            print("index files differ after the run: only old %s | only new %s"
                  % (sorted(set(files[0]) - set(files[1])), sorted(set(files[1]) - set(files[0]))))
            lines += 1
        else:
            for rel in files[0]:
                a, b = (open(os.path.join(work, s.name, "index", rel), "rb").read() for s in services)
                if a != b:
                    print("index file %s differs after the run (old %d bytes, new %d bytes)" % (rel, len(a), len(b)))
                    lines += 1
        written = len(files[1]) - len(before)
        print("old answers: " + ", ".join("%s %d" % kv for kv in sorted(outcomes.items())))
        print("%d of %d identical (%d files written into the index by each service)"
              % (same, len(reqs), written))
        return 1 if lines or same != len(reqs) else 0
    finally:
        for s in services:
            s.stop()


if __name__ == "__main__":
    sys.exit(main())
