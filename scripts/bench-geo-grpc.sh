#!/usr/bin/env bash
# The geography calls under h2load beside the box call, end to end on
# loopback against the real varnu-search: the sample index (with its place
# index) and a generated overlay of STATIONS stations (default 1000000).
# Like is compared with like: each geography call beside a box call over the
# same city whose answer is as many bytes (its limit chosen from the bytes a
# box station takes), since a call's rate falls with its answer's size. The
# calls take turns round by round with the same settings; the server runs on
# PIN_SERVER, h2load on PIN_CLIENT (taskset), and the medians of the rounds
# are printed.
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
def box(limit): return d(1, 8.50) + d(2, 47.35) + d(3, 8.58) + d(4, 47.40) + v(5, limit)
requests = {
    # Zurich's centre: a city view of 10 stations, 10 nearest, a 5 km drive.
    "box": box(10),
    "nearest": m(1, point(47.3769, 8.5417)) + v(2, 10),
    "route": b"".join(m(1, point(47.3769 + k * 0.002, 8.5417 - k * 0.003)) for k in range(20))
             + d(4, 500) + v(5, 10),
    "here": m(1, point(47.3704, 8.5216)) + v(3, 10),
}
# Boxes of every limit up to 100, for answers as large as another call's.
for limit in range(1, 101):
    requests[f"box{limit}"] = box(limit)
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

box_path=/varnu_search.VarnuSearchService/GetChargingStationsInBox
declare -A paths=(
  [box]=$box_path
  [nearest]=/varnu_search.VarnuGeoService/GetNearestChargingStations
  [route]=/varnu_search.VarnuGeoService/GetChargingStationsAlongRoute
  [here]=/varnu_search.VarnuGeoService/WhatIsHere
)
answer() { # call path -> the answer's message
  nghttp -d "$work/$1.bin" -H ':method: POST' -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$2" >"$work/$1.answer"
}
describe() { # call -> "entries bytes"
  python3 - "$work/$1.answer" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[5:]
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
print(entries, len(data))
PY
}
# What each call answers, and the box of the same size beside it: the limit
# whose answer's bytes come nearest.
for limit in $(seq 100); do
  answer "box$limit" "$box_path"
  describe "box$limit" >"$work/box$limit.size"
done
declare -A twin=()
for call in box nearest route here; do
  answer "$call" "${paths[$call]}"
  read -r entries bytes < <(describe "$call")
  best=$(for limit in $(seq 100); do
    read -r _ b <"$work/box$limit.size"
    echo "$(( b > bytes ? b - bytes : bytes - b )) $limit"
  done | sort -n | head -1 | cut -d' ' -f2)
  read -r twin_entries twin_bytes <"$work/box$best.size"
  printf '%-8s answers %3d entries in %5d bytes; box of the same size: limit %d, %d stations in %d bytes\n' \
    "$call" "$entries" "$bytes" "$best" "$twin_entries" "$twin_bytes"
  twin[$call]=box$best
done
: >"$work/results"
run() { # name request path
  out=$($(pin "$pin_client") h2load -t 1 -c "$connections" -m "$streams" -D "$duration" --warm-up-time=1 \
    -d "$work/$2.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$3")
  rps=$(sed -n 's/.*finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  failed=$(sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p' <<<"$out")
  echo "$1 $rps $failed" >>"$work/results"
  echo "round $round: $1 $rps req/s ($failed failed)"
}
for round in $(seq "$rounds"); do
  run box box "$box_path"
  for call in nearest route here; do
    run "$call" "$call" "${paths[$call]}"
    run "$call-box" "${twin[$call]}" "$box_path"
  done
done
python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def med(name): return statistics.median(float(r[1]) for r in rows if r[0] == name)
print(f"box      median {med('box'):10.0f} req/s (10 stations)")
for call in ["nearest", "route", "here"]:
    m, twin = med(call), med(call + "-box")
    print(f"{call:8s} median {m:10.0f} req/s  box of the same size {twin:10.0f} req/s  {m / twin:5.2f} x")
PY
