#!/usr/bin/env bash
# The JSON port beside gRPC on the same calls, in the same run: h2load --h1
# on the JSON routes and h2load over gRPC, against one varnu-search pinned to
# PIN_SERVER (h2load on PIN_CLIENT), the calls taking turns round by round;
# prints the medians of req/s, p50 and p99 per call and the JSON/gRPC ratios.
# Then the map page in headless Chromium (bench/web_page.py): first render and
# first search answer, medians of RUNS loads.
#
#   bench/web.sh                      5 rounds of 10 s per call
#   ROUNDS=3 DURATION=5 bench/web.sh
#
# Each connection runs on an h2load thread of its own: h2load times an
# HTTP/1.1 request from when it queues it, and an HTTP/2 one from when it
# writes its HEADERS frame, so with several connections on one thread the
# JSON side's times would also hold the wait behind the other connections'
# work in the client, and the gRPC side's would not. The figures printed
# show it: req/s times the mean time is the number of requests in flight,
# the same on both sides when they are timed alike.
#
# Settings: BUILD_DIR (default build), ROUNDS, DURATION (s), WARMUP (s),
# CONNECTIONS (default 16, one request at a time on each), PIN_SERVER and
# PIN_CLIENT (default 0 and 1), STATIONS (overlay, default 100000, kept under
# ${VARNU_BENCH_DIR:-/tmp/varnu-bench}/web), RUNS (page loads, default 10).
# Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-5}
duration=${DURATION:-10}
warmup=${WARMUP:-2}
connections=${CONNECTIONS:-16}
pin_server=${PIN_SERVER-0}
pin_client=${PIN_CLIENT-1}
stations=${STATIONS:-100000}
runs=${RUNS:-10}
for tool in h2load taskset /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "web.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
server_pin=()
client_pin=()
[[ -z $pin_server ]] || server_pin=(taskset -c "$pin_server")
[[ -z $pin_client ]] || client_pin=(taskset -c "$pin_client")

data=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/web
mkdir -p "$data"
work=$(mktemp -d)
pid=
trap '[[ -z $pid ]] || kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
"$build_dir/tools/varnu-index-build/varnu-index-build" --force --with-index data/sample/documents.jsonl \
  "$work/index" >/dev/null
[[ -f $data/chargers-$stations.json ]] ||
  python3 scripts/gen-overlay.py "$stations" 1 -o "$data/chargers-$stations.json"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
grpc_port=$(free_port)
http_port=$(free_port)
"${server_pin[@]}" "$build_dir/tools/varnu-search/varnu-search" \
  --search-manifest "$work/index/core-search-manifest.json" \
  --charger-overlay "$data/chargers-$stations.json" \
  --listen "127.0.0.1:$grpc_port" --http-listen "127.0.0.1:$http_port" >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $http_port), 1)" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.1
done

# The same two calls both ways: a search of the sample index and a box of
# 10 stations (8..9 E, 47..48 N).
/usr/bin/python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def frame(msg):
    return b"\0" + struct.pack(">I", len(msg)) + msg
query = "bahnhofstrasse".encode()
search = b"\x0a" + bytes([len(query)]) + query + b"\x10\x0a"
box = (b"\x09" + struct.pack("<d", 8.0) + b"\x11" + struct.pack("<d", 47.0) +
       b"\x19" + struct.pack("<d", 9.0) + b"\x21" + struct.pack("<d", 48.0) + b"\x28\x0a")
open(work + "/search.grpc", "wb").write(frame(search))
open(work + "/box.grpc", "wb").write(frame(box))
open(work + "/box.json", "w").write(
    '{"minLongitude":8,"minLatitude":47,"maxLongitude":9,"maxLatitude":48,"maxResults":10}')
PY
svc=/varnu_search.VarnuSearchService
search_get="$svc/SearchLocations?query=bahnhofstrasse&limit=10"
box_get="$svc/GetChargingStationsInBox?minLongitude=8&minLatitude=47&maxLongitude=9&maxLatitude=48&maxResults=10"

# Prints "<req/s> <p50 ms> <p99 ms> <failed> <in flight>" of one h2load run;
# arguments are h2load's.
load() {
  local log="$work/h2load.log" out
  rm -f "$log"
  out=$("${client_pin[@]}" h2load -t "$connections" -c "$connections" -m 1 -D "$duration" --warm-up-time="$warmup" \
    --log-file="$log" "$@" 2> >(grep -v 'number of threads is greater' >&2))
  /usr/bin/python3 - "$log" "$out" <<'PY'
import re, sys
lat = sorted(int(line.split("\t")[2]) for line in open(sys.argv[1]) if line.strip())
out = sys.argv[2]
rps = float(re.search(r"finished in [^,]+, ([0-9.]+) req/s", out).group(1))
failed = re.search(r"requests: .*?(\d+) failed", out).group(1)
status = re.search(r"status codes: (\d+) 2xx", out).group(1)
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0
mean = sum(lat) / len(lat) / 1e6
print(f"{rps:.0f} {pct(0.50):.3f} {pct(0.99):.3f} {failed} {rps * mean:.1f}")
PY
}

grpc_args=(-H 'content-type: application/grpc' -H 'te: trailers')
declare -A runs_of
calls=(search_grpc search_json box_grpc box_json box_json_post)
for ((r = 1; r <= rounds; r++)); do
  for call in "${calls[@]}"; do
    case $call in
      search_grpc) res=$(load -d "$work/search.grpc" "${grpc_args[@]}" "http://127.0.0.1:$grpc_port$svc/SearchLocations") ;;
      search_json) res=$(load --h1 "http://127.0.0.1:$http_port$search_get") ;;
      box_grpc) res=$(load -d "$work/box.grpc" "${grpc_args[@]}" "http://127.0.0.1:$grpc_port$svc/GetChargingStationsInBox") ;;
      box_json) res=$(load --h1 "http://127.0.0.1:$http_port$box_get") ;;
      box_json_post) res=$(load --h1 -d "$work/box.json" -H 'content-type: application/json' \
        "http://127.0.0.1:$http_port$svc/GetChargingStationsInBox") ;;
    esac
    echo "round $r $call: $res"
    runs_of[$call]+="$res"$'\n'
  done
done

echo
echo "medians over $rounds rounds ($connections connections, one request at a time each, each on a client thread of its own, ${duration}s):"
for call in "${calls[@]}"; do printf '%s\n' "${runs_of[$call]}" >"$work/$call.runs"; done
/usr/bin/python3 - "$work" "${calls[@]}" <<'PY'
import statistics, sys
work, calls = sys.argv[1], sys.argv[2:]
med = {}
for c in calls:
    rows = [list(map(float, l.split())) for l in open(f"{work}/{c}.runs") if l.strip()]
    med[c] = [statistics.median(col) for col in zip(*rows)]
    rps, p50, p99, failed, in_flight = med[c]
    print(f"  {c:14s} {rps:9.0f} req/s  p50 {p50:7.3f} ms  p99 {p99:7.3f} ms  failed {failed:.0f}"
          f"  in flight {in_flight:4.1f}")
for json_call, grpc_call in (("search_json", "search_grpc"), ("box_json", "box_grpc"),
                             ("box_json_post", "box_grpc")):
    j, g = med[json_call], med[grpc_call]
    print(f"  {json_call:14s} / {grpc_call}: req/s {j[0] / g[0]:.2f}x, "
          f"p50 {j[1] / g[1]:.2f}x, p99 {j[2] / g[2]:.2f}x")
PY

echo
echo "map page in headless Chromium, medians of $runs loads:"
/usr/bin/python3 bench/web_page.py "http://127.0.0.1:$http_port/" "$runs"
