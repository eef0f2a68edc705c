#!/usr/bin/env bash
# Box queries against the whole service with h2load, at 100 connections x 100
# streams and 1,000 connections x 10 streams, each for a fixed time, while
# fresh clients connect beside the load (bench/connect_probe.py). Reports
# req/s, p50 and p99 of the calls, and the time a fresh client takes to be
# served (SETTINGS received; first answer).
#
#   bench/load.sh [--stations N] [--seconds S] [--service BINARY]
#
# The overlay (default 1,000,000 stations) and the sample index are made once
# under ${VARNU_BENCH_DIR:-/tmp/varnu-bench}/load. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
stations=1000000
seconds=10
service=${VARNU_BUILD_DIR:-build}/tools/varnu-search/varnu-search
while (($#)); do
  case "$1" in
    --stations) stations=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    *) echo "usage: bench/load.sh [--stations N] [--seconds S] [--service BINARY]" >&2; exit 2 ;;
  esac
done
for tool in h2load /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
builder=${VARNU_BUILD_DIR:-build}/tools/varnu-index-build/varnu-index-build
data=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/load
mkdir -p "$data"
[[ -f $data/index/core-search-manifest.json ]] ||
  "$builder" --force --with-index data/sample/documents.jsonl "$data/index" >/dev/null
[[ -f $data/chargers-$stations.json ]] ||
  python3 scripts/gen-overlay.py "$stations" 1 -o "$data/chargers-$stations.json"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$service" --search-manifest "$data/index/core-search-manifest.json" \
  --charger-overlay "$data/chargers-$stations.json" --listen "127.0.0.1:$port" >"$data/service.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || { cat "$data/service.log" >&2; exit 1; }
  sleep 0.1
done
rss() { awk '/VmRSS/ {printf "%.0f MB", $2/1024}' "/proc/$pid/status"; }
echo "service: $service, $stations stations, RSS $(rss)"

# A box over Switzerland, up to 800 stations.
/usr/bin/python3 - "$data/box.bin" <<'PY'
import struct, sys
msg = b"".join(bytes([f << 3 | 1]) + struct.pack("<d", v)
               for f, v in ((1, 5.9), (2, 45.8), (3, 10.5), (4, 47.8)))
open(sys.argv[1], "wb").write(b"\0" + struct.pack(">I", len(msg)) + msg)
PY

for shape in "100 100" "1000 10"; do
  read -r c m <<<"$shape"
  /usr/bin/python3 bench/connect_probe.py "$port" --seconds "$((seconds - 1))" >"$data/probe.json" &
  probe=$!
  rm -f "$data/h2load.log"
  h2load -c "$c" -m "$m" -t 1 -D "$seconds" -d "$data/box.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' --log-file "$data/h2load.log" \
    "http://127.0.0.1:$port/varnu_search.VarnuSearchService/GetChargingStationsInBox" >"$data/h2load.out" 2>&1 || true
  wait $probe || true
  rps=$(awk '/finished in/ {print $4}' "$data/h2load.out")
  failed=$(awk '/^requests:/ {print $10, "failed,", $12, "errored"}' "$data/h2load.out")
  lat=$(awk '{print $3}' "$data/h2load.log" | sort -n | awk '{v[NR]=$1} END {if (NR) printf "p50 %.1f ms, p99 %.1f ms", v[int(NR*0.5)+1]/1000, v[int(NR*0.99)+1]/1000}')
  echo "$c x $m: $rps req/s, $lat, $failed; fresh client: $(cat "$data/probe.json"); RSS $(rss)"
done
