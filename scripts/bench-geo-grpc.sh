#!/usr/bin/env bash
# The geography calls under h2load beside the box call, end to end on
# loopback against the real varnu-search: the sample index (with its place
# index) and a generated overlay of STATIONS stations (default 1000000). Each
# call asks for answers of about the same size (10 stations; what is here:
# the places within 100 m, at most 10). The calls take turns round by round
# with the same settings; the server runs on PIN_SERVER, h2load on PIN_CLIENT
# (taskset), and the medians of the rounds are printed.
#
#   scripts/bench-geo-grpc.sh                     3 rounds of 5 s per call
#   ROUNDS=5 DURATION=10 STATIONS=100000 scripts/bench-geo-grpc.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
stations=${STATIONS:-1000000}
connections=${CONNECTIONS:-8}
streams=${STREAMS:-16}
pin_server=${PIN_SERVER-0}
pin_client=${PIN_CLIENT-1}
port=${PORT:-50097}
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

if [[ -f $build_dir/build.ninja ]]; then
  cmake --build "$build_dir" --target varnu-search varnu-index-build >/dev/null
fi
overlay=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/grpc/chargers-$stations.json
if [[ ! -f $overlay ]]; then
  mkdir -p "$(dirname "$overlay")"
  python3 scripts/gen-overlay.py "$stations" 1 -o "$overlay.tmp"
  mv "$overlay.tmp" "$overlay"
fi
"$build_dir/tools/varnu-index-build/varnu-index-build" --with-places data/sample/documents.jsonl "$work/index" >/dev/null

# gRPC-framed requests, written field by field.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def d(f, v): return bytes([f << 3 | 1]) + struct.pack("<d", v)
def v(f, x): return bytes([f << 3]) + bytes([x])
def m(f, b): return bytes([f << 3 | 2, len(b)]) + b
def point(lat, lon): return d(1, lat) + d(2, lon)
requests = {
    # Zurich's centre: a city view of 10 stations, 10 nearest, a 5 km drive.
    "box": d(1, 8.50) + d(2, 47.35) + d(3, 8.58) + d(4, 47.40) + v(5, 10),
    "nearest": m(1, point(47.3769, 8.5417)) + v(2, 10),
    "route": b"".join(m(1, point(47.3769 + k * 0.002, 8.5417 - k * 0.003)) for k in range(20))
             + d(4, 500) + v(5, 10),
    "here": m(1, point(47.3704, 8.5216)) + v(3, 10),
}
for name, msg in requests.items():
    open(f"{work}/{name}.bin", "wb").write(b"\0" + struct.pack(">I", len(msg)) + msg)
PY

pin() { [[ -n $1 ]] && echo taskset -c "$1"; }
$(pin "$pin_server") "$build_dir/tools/varnu-search/varnu-search" \
  --search-manifest "$work/index/core-search-manifest.json" --charger-overlay "$overlay" \
  --listen "127.0.0.1:$port" >"$work/service.log" 2>&1 &
server_pid=$!
for _ in $(seq 600); do
  grep -q "varnu-search listening" "$work/service.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1

declare -A paths=(
  [box]=/varnu_search.VarnuSearchService/GetChargingStationsInBox
  [nearest]=/varnu_search.VarnuGeoService/GetNearestChargingStations
  [route]=/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute
  [here]=/varnu_search.VarnuGeoService/WhatIsHere
)
# What each call answers: like is compared with like only when the answers
# hold as many entries (stations or places) of about the same size.
for call in box nearest route here; do
  nghttp -d "$work/$call.bin" -H ':method: POST' -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port${paths[$call]}" >"$work/$call.answer"
  python3 - "$call" "$work/$call.answer" <<'PY'
import sys
call, data = sys.argv[1], open(sys.argv[2], "rb").read()[5:]
def varint(b, i):
    v = s = 0
    while True:
        v |= (b[i] & 0x7F) << s; s += 7; i += 1
        if b[i - 1] < 0x80: return v, i
i = entries = 0
while i < len(data):
    key, i = varint(data, i)
    if key & 7 == 2:
        n, i = varint(data, i); i += n
        entries += key >> 3 == 1
    elif key & 7 == 0: _, i = varint(data, i)
    elif key & 7 == 1: i += 8
    else: i += 4
print(f"{call:8s} answers {entries} entries in {len(data)} bytes")
PY
done
: >"$work/results"
for round in $(seq "$rounds"); do
  for call in box nearest route here; do
    out=$($(pin "$pin_client") h2load -t 1 -c "$connections" -m "$streams" -D "$duration" --warm-up-time=1 \
      -d "$work/$call.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
      "http://127.0.0.1:$port${paths[$call]}")
    rps=$(sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
    failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
    echo "$call $rps $failed" >>"$work/results"
    echo "round $round: $call $rps req/s ($failed failed)"
  done
done
python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
box = statistics.median(float(r[1]) for r in rows if r[0] == "box")
for call in ["box", "nearest", "route", "here"]:
    med = statistics.median(float(r[1]) for r in rows if r[0] == call)
    print(f"{call:8s} median {med:10.0f} req/s  {med / box:5.2f} x box")
PY
