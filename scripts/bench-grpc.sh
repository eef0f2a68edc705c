#!/usr/bin/env bash
# Unary gRPC calls under h2load, end to end on loopback: the server library
# (bench/grpc_peer/grpc_bench_server: service adapter + a fake service answering
# one charging station) against the official gRPC C++ server (callback API,
# bench/grpc_peer/grpc_reference_peer) answering the same station. Both runs
# alternate, with the same h2load settings, and the medians are compared.
#
#   scripts/bench-grpc.sh               3 rounds of 10 s per server
#   ROUNDS=5 DURATION=20 scripts/bench-grpc.sh
#
# Settings: BUILD_DIR (default build-bench), ROUNDS, DURATION (s), WARMUP (s),
# CONNECTIONS, STREAMS (concurrent streams per connection).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
warmup=${WARMUP:-2}
connections=${CONNECTIONS:-4}
streams=${STREAMS:-100}
path=/varnu_search.VarnuSearchService/GetChargingStationsInBox

for tool in h2load nghttp python3; do
  command -v "$tool" >/dev/null || { echo "bench-grpc: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [[ ! -f $build_dir/build.ninja ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" --target grpc_bench_server grpc_reference_peer -j "$(nproc)" >/dev/null

source scripts/scratch-work.sh

# A gRPC-framed ChargingStationBoxRequest: box 8..9 E, 47..48 N, 10 results.
python3 - "$work/request.bin" <<'PY'
import struct, sys
msg = (b"\x09" + struct.pack("<d", 8.0) + b"\x11" + struct.pack("<d", 47.0) +
       b"\x19" + struct.pack("<d", 9.0) + b"\x21" + struct.pack("<d", 48.0) + b"\x28\x0a")
open(sys.argv[1], "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY

# Starts a server program; prints its port once it listens.
start_server() {
  local name=$1 out="$work/$1.out"
  "$build_dir/bench/grpc_peer/$name" 0 >"$out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$out" 2>/dev/null; then
      sed -n 's/^listening on //p' "$out"
      return
    fi
    sleep 0.1
  done
  echo "bench-grpc: $name did not start" >&2
  cat "$work/$name.err" >&2
  exit 1
}

# One call must succeed with grpc-status 0 before any load.
check_answer() {
  local port=$1 name=$2
  local trace
  trace=$(nghttp -v -d "$work/request.bin" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port$path" 2>&1 | tr -d '\0')
  if ! grep -q 'grpc-status: 0' <<<"$trace"; then
    echo "bench-grpc: $name did not answer the call:" >&2
    echo "$trace" >&2
    exit 1
  fi
}

# Runs h2load against a port; prints "<req/s> <p50 ms> <p99 ms> <failed>".
load() {
  local port=$1 log="$work/h2load.log"
  rm -f "$log"
  local out
  out=$(h2load -t 1 -c "$connections" -m "$streams" -D "$duration" --warm-up-time="$warmup" \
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

ours_port=$(start_server grpc_bench_server)
peer_port=$(start_server grpc_reference_peer)
check_answer "$ours_port" grpc_bench_server
check_answer "$peer_port" grpc_reference_peer

echo "h2load -t 1 -c $connections -m $streams -D $duration --warm-up-time=$warmup, $rounds rounds, $(nproc) cores"
printf '%-22s %6s %10s %9s %9s %7s\n' server round req/s p50_ms p99_ms failed
: >"$work/ours" ; : >"$work/peer"
for round in $(seq "$rounds"); do
  for name in ours peer; do
    if [[ $name == ours ]]; then port=$ours_port; label=grpc_server; else port=$peer_port; label=grpc_reference_peer; fi
    result=$(load "$port")
    echo "$result" >>"$work/$name"
    read -r rps p50 p99 failed <<<"$result"
    printf '%-22s %6s %10s %9s %9s %7s\n' "$label" "$round" "$rps" "$p50" "$p99" "$failed"
  done
done

python3 - "$work/ours" "$work/peer" <<'PY'
import statistics, sys
def medians(path):
    rows = [list(map(float, line.split())) for line in open(path) if line.strip()]
    return [statistics.median(col) for col in zip(*rows)]
ours, peer = medians(sys.argv[1]), medians(sys.argv[2])
print()
print(f"median grpc_server:          {ours[0]:.0f} req/s, p50 {ours[1]:.3f} ms, p99 {ours[2]:.3f} ms")
print(f"median grpc_reference_peer:  {peer[0]:.0f} req/s, p50 {peer[1]:.3f} ms, p99 {peer[2]:.3f} ms")
print(f"ratio (grpc_server / peer):  {ours[0] / peer[0]:.2f}x req/s, p99 {ours[2] / peer[2]:.2f}x")
PY
