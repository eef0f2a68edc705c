#!/usr/bin/env bash
# Unary gRPC calls under h2load, end to end on loopback, against the official
# gRPC C++ server (callback API, bench/grpc_peer/grpc_reference_peer) answering
# one charging station to every box query. Our side is, by TARGET:
#   bench    the server library (bench/grpc_peer/grpc_bench_server: service
#            adapter + a fake service answering the same one station);
#   service  the real varnu-search, on the sample index and a generated overlay
#            (scripts/gen-overlay.py), answering the box query with 10 stations.
# The servers take turns round by round, with the same h2load settings; the
# servers run on the processors PIN_SERVER, h2load on PIN_CLIENT (taskset), and
# the medians and their ratio to the peer are printed.
#
#   scripts/bench-grpc.sh               3 rounds of 10 s per server
#   ROUNDS=5 DURATION=20 scripts/bench-grpc.sh
#   TARGET=service scripts/bench-grpc.sh
#   TARGET=service COMPARE="/tmp/old/build" scripts/bench-grpc.sh
#
# Settings: BUILD_DIR (default build-bench), TARGET (bench or service), ROUNDS,
# DURATION (s), WARMUP (s), CONNECTIONS and STREAMS (concurrent streams per
# connection; 4 x 100 for bench, 8 x 16 for service), PIN_SERVER and
# PIN_CLIENT (processor lists for taskset, default 0 and 1; empty: no pinning),
# and for TARGET=service: STATIONS (overlay size, default 100000; the overlay
# is kept under ${VARNU_BENCH_DIR:-/tmp/varnu-bench}/grpc) and COMPARE (build
# folders of other versions whose varnu-search and varnu-index-build join the
# rounds, each on an index of its own making).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
target=${TARGET:-bench}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
warmup=${WARMUP:-2}
if [[ $target == service ]]; then
  connections=${CONNECTIONS:-8}
  streams=${STREAMS:-16}
else
  connections=${CONNECTIONS:-4}
  streams=${STREAMS:-100}
fi
pin_server=${PIN_SERVER-0}
pin_client=${PIN_CLIENT-1}
stations=${STATIONS:-100000}
compare=${COMPARE:-}
path=/varnu_search.VarnuSearchService/GetChargingStationsInBox

case $target in
  bench | service) ;;
  *) echo "bench-grpc: TARGET is bench or service, not $target" >&2; exit 2 ;;
esac
[[ -z $compare || $target == service ]] || { echo "bench-grpc: COMPARE needs TARGET=service" >&2; exit 2; }

for tool in h2load nghttp python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench-grpc: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [[ ! -f $build_dir/build.ninja ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [[ $target == service ]]; then
  cmake --build "$build_dir" --target grpc_reference_peer varnu-search varnu-index-build -j "$(nproc)" >/dev/null
else
  cmake --build "$build_dir" --target grpc_bench_server grpc_reference_peer -j "$(nproc)" >/dev/null
fi

source scripts/scratch-work.sh

# A gRPC-framed ChargingStationBoxRequest: box 8..9 E, 47..48 N, 10 results.
python3 - "$work/request.bin" <<'PY'
import struct, sys
msg = (b"\x09" + struct.pack("<d", 8.0) + b"\x11" + struct.pack("<d", 47.0) +
       b"\x19" + struct.pack("<d", 9.0) + b"\x21" + struct.pack("<d", 48.0) + b"\x28\x0a")
open(sys.argv[1], "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY

# Command prefixes that pin a program to the processors of PIN_SERVER and
# PIN_CLIENT (nothing when empty). Not a function: a function run in the
# background is a shell of its own, and stopping it would leave the server.
server_pin=()
client_pin=()
[[ -z $pin_server ]] || server_pin=(taskset -c "$pin_server")
[[ -z $pin_client ]] || client_pin=(taskset -c "$pin_client")

# Starts a server program of the bench folder; sets `port` once it listens.
# (Not run in a command substitution: its process id must reach $pids.)
start_server() {
  local name=$1 out="$work/$1.out"
  "${server_pin[@]}" "$build_dir/bench/grpc_peer/$name" 0 >"$out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$out" 2>/dev/null; then
      port=$(sed -n 's/^listening on //p' "$out")
      return
    fi
    sleep 0.1
  done
  echo "bench-grpc: $name did not start" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# Starts the varnu-search of build folder $1 on an index made by that
# folder's varnu-index-build and the generated overlay; sets `port` once it
# takes connections.
start_service() {
  local dir=$1 name=$2
  local index="$work/$name-index" log="$work/$name.log"
  "$dir/tools/varnu-index-build/varnu-index-build" --force --with-index data/sample/documents.jsonl "$index" \
    >"$work/$name-index.log" 2>&1 || { cat "$work/$name-index.log" >&2; exit 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "${server_pin[@]}" "$dir/tools/varnu-search/varnu-search" --search-manifest "$index/core-search-manifest.json" \
    --charger-overlay "$overlay" --listen "127.0.0.1:$port" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
      return
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench-grpc: varnu-search of $dir did not start" >&2
  cat "$log" >&2
  exit 1
}

# One call must succeed with grpc-status 0 before any load, answering
# `expected` stations.
check_answer() {
  local port=$1 name=$2 expected=$3
  local trace count
  trace=$(nghttp -v -d "$work/request.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$path" 2>&1 | tr -d '\0')
  if ! grep -q 'grpc-status: 0' <<<"$trace"; then
    echo "bench-grpc: $name did not answer the call:" >&2
    echo "$trace" >&2
    exit 1
  fi
  nghttp -d "$work/request.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$path" >"$work/answer.bin" 2>/dev/null
  count=$(python3 - "$work/answer.bin" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[5:]  # one gRPC frame
def varint(pos):
    value = shift = 0
    while True:
        byte = data[pos]
        value |= (byte & 0x7F) << shift
        pos += 1
        shift += 7
        if byte < 0x80:
            return value, pos
count = pos = 0
while pos < len(data):  # ChargingStationBoxResponse: field 1, the stations
    key, pos = varint(pos)
    if key & 7 == 2:
        length, pos = varint(pos)
        pos += length
        count += key >> 3 == 1
    elif key & 7 == 0:
        _, pos = varint(pos)
    else:
        pos += 8 if key & 7 == 1 else 4
print(count)
PY
)
  if [[ $count != "$expected" ]]; then
    echo "bench-grpc: $name answered $count stations, not $expected" >&2
    exit 1
  fi
}

# Runs h2load against a port; prints "<req/s> <p50 ms> <p99 ms> <failed>".
load() {
  local port=$1 log="$work/h2load.log"
  rm -f "$log"
  local out
  out=$("${client_pin[@]}" h2load -t 1 -c "$connections" -m "$streams" -D "$duration" --warm-up-time="$warmup" \
    -d "$work/request.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    --log-file="$log" "http://127.0.0.1:$port$path")
  python3 - "$log" "$out" <<'PY'
import re, sys
lat = sorted(int(line.split("\t")[2]) for line in open(sys.argv[1]) if line.strip())
out = sys.argv[2]
rps = float(re.search(r"finished in [^,]+, ([0-9.]+) req/s", out).group(1))
failed = re.search(r"requests: .*?(\d+) failed", out).group(1)
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0
print(f"{rps:.0f} {pct(0.50):.3f} {pct(0.99):.3f} {failed}")
PY
}

# The servers in the order of the rounds: label, port.
labels=()
ports=()
if [[ $target == service ]]; then
  overlay=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/grpc/chargers-$stations.json
  if [[ ! -f $overlay ]]; then
    mkdir -p "$(dirname "$overlay")"
    python3 scripts/gen-overlay.py "$stations" 1 -o "$overlay.tmp"
    mv "$overlay.tmp" "$overlay"
  fi
  i=0
  for dir in "$build_dir" $compare; do
    start_service "$dir" "service$i"
    check_answer "$port" "varnu-search of $dir" 10
    labels+=("$dir")
    ports+=("$port")
    i=$((i + 1))
  done
else
  start_server grpc_bench_server
  check_answer "$port" grpc_bench_server 1
  labels+=(grpc_server)
  ports+=("$port")
fi
start_server grpc_reference_peer
check_answer "$port" grpc_reference_peer 1
labels+=(grpc_reference_peer)
ports+=("$port")

echo "h2load -t 1 -c $connections -m $streams -D $duration --warm-up-time=$warmup, $rounds rounds, $(nproc) cores," \
  "servers on [${pin_server:-any}], h2load on [${pin_client:-any}]"
[[ $target == service ]] && echo "overlay: $stations stations ($overlay), 10 stations per answer"
printf '%-32s %6s %10s %9s %9s %7s\n' server round req/s p50_ms p99_ms failed
for i in "${!labels[@]}"; do : >"$work/result$i"; done
for round in $(seq "$rounds"); do
  for i in "${!labels[@]}"; do
    result=$(load "${ports[$i]}")
    echo "$result" >>"$work/result$i"
    read -r rps p50 p99 failed <<<"$result"
    printf '%-32s %6s %10s %9s %9s %7s\n' "${labels[$i]}" "$round" "$rps" "$p50" "$p99" "$failed"
  done
done

echo
python3 - "$work" "${labels[@]}" <<'PY'
import statistics, sys
work, labels = sys.argv[1], sys.argv[2:]
def medians(path):
    rows = [list(map(float, line.split())) for line in open(path) if line.strip()]
    return [statistics.median(col) for col in zip(*rows)]
results = [medians(f"{work}/result{i}") for i in range(len(labels))]
peer = results[-1]
for label, r in zip(labels, results):
    print(f"median {label + ':':32} {r[0]:.0f} req/s, p50 {r[1]:.3f} ms, p99 {r[2]:.3f} ms")
for label, r in zip(labels[:-1], results[:-1]):
    print(f"ratio {label + ' / peer:':33} {r[0] / peer[0]:.2f}x req/s, p99 {r[2] / peer[2]:.2f}x")
PY
