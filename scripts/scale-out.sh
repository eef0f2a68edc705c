#!/usr/bin/env bash
# Throughput of 1, 2 and 3 replicas behind nginx (deploy/nginx/), and a
# replica killed mid-run, all on loopback:
#   1. builds the service, the index builder and the load client (build/),
#   2. makes an index of DOCS synthetic addresses (default 200,000) and an
#      overlay of STATIONS stations (default 100,000),
#   3. for 1, 2 and 3 replicas: nginx in front, h2load through nginx for
#      RUN_SECONDS seconds (default 10) with box calls, then with searches
#      (c CONNECTIONS x m STREAMS, default 16 x 8), and prints requests per
#      second, p50/p99 and the calls that did not end with gRPC status 0
#      (counted from nginx's access log: h2load sees only HTTP statuses),
#   4. with 3 replicas, kills one (SIGKILL) a third of the way into a run of
#      16 client threads (official gRPC C++ client with the retry policy of
#      deploy/grpc-client-service-config.json, box calls and searches), and
#      prints the calls and the failed ones; then the same with h2load, which
#      does not retry, to show what nginx alone gives a client.
# Exits 0 iff no call failed except h2load's in the last run.
#   scripts/scale-out.sh
# Settings: DOCS, STATIONS, RUN_SECONDS, CONNECTIONS, STREAMS, NGINX_WORKERS
# (default auto), VARNU_BUILD_DIR (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
docs=${DOCS:-200000}
stations=${STATIONS:-100000}
seconds=${RUN_SECONDS:-10}
connections=${CONNECTIONS:-16}
streams=${STREAMS:-8}
export NGINX_WORKERS=${NGINX_WORKERS:-auto}
command -v h2load >/dev/null || { echo "h2load not installed (scripts/install-deps.sh)" >&2; exit 1; }
VARNU_EXTRA_TARGETS=varnu-grpc-load source scripts/service-scratch.sh
source scripts/replica-set.sh
load=$build/tools/varnu-grpc-load/varnu-grpc-load

python3 scripts/gen-synthetic-addresses.py --count "$docs" --seed 1 --output "$work/docs.jsonl"
"$builder" --with-index --with-terms "$work/docs.jsonl" "$work/index" >/dev/null
python3 scripts/gen-overlay.py "$stations" 1 -o "$work/chargers.json"
manifest=$work/index/core-search-manifest.json
# Queries: street and town of every 400th address ("Hauptstraße Berlin").
python3 - "$work/docs.jsonl" >"$work/queries.txt" <<'PY'
import json, re, sys
for n, line in enumerate(open(sys.argv[1], encoding="utf-8")):
    if n % 400 == 0:
        words = re.findall(r"[^\W\d_]{3,}", json.loads(line)["text"])
        if len(words) >= 2:
            print(words[0], words[-1])
PY
# Request bodies for h2load: a box of central Europe (50 stations at most),
# and a search from the queries.
python3 - "$work" "$(sed -n 7p "$work/queries.txt")" <<'PY'
import struct, sys
def frame(m):
    return b"\0" + struct.pack(">I", len(m)) + m
def double(f, v):
    return bytes([f << 3 | 1]) + struct.pack("<d", v)
box = double(1, 8.4) + double(2, 47.3) + double(3, 8.8) + double(4, 47.6) + bytes([5 << 3, 50])
q = sys.argv[2].encode()
search = bytes([1 << 3 | 2, len(q)]) + q + bytes([2 << 3, 10])
open(sys.argv[1] + "/box.bin", "wb").write(frame(box))
open(sys.argv[1] + "/search.bin", "wb").write(frame(search))
PY

# h2load through nginx; prints "<req/s> <p50 ms> <p99 ms> <calls not OK>".
run_h2load() {
  local port=$1 body=$2 method=$3 log=$work/h2load.log out
  : >"$work/nginx/access.log"
  kill -USR1 "$nginx_pid"  # reopen the emptied log
  rm -f "$log"
  out=$(h2load -t 2 -c "$connections" -m "$streams" -D "$seconds" --warm-up-time=1 \
    -d "$body" -H 'content-type: application/grpc' -H 'te: trailers' \
    --log-file="$log" "http://127.0.0.1:$port/varnu_search.VarnuSearchService/$method")
  python3 - "$log" "$out" "$(nginx_failed_calls)" <<'PY'
import re, sys
lat = sorted(int(line.split("\t")[2]) for line in open(sys.argv[1]) if line.strip())
rps = float(re.search(r"finished in [^,]+, ([0-9.]+) req/s", sys.argv[2]).group(1))
pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] / 1000.0 if lat else 0
print(f"{rps:.0f} {pct(0.50):.2f} {pct(0.99):.2f} {sys.argv[3]}")
PY
}

for i in 0 1 2; do
  start_replica "$i" "$manifest" "$work/chargers.json" --drain-timeout 10s
done
# Warm every replica's index (bucket files, term dictionary, document figures).
for i in 0 1 2; do
  "$load" --target "127.0.0.1:${replica_port[i]}" --threads 2 --seconds 2 \
    --queries "$work/queries.txt" >/dev/null
done

failed=0
echo "== $(nproc) processors; $docs documents, $stations stations; h2load -c $connections -m $streams," \
  "$seconds s per run; nginx worker_processes $NGINX_WORKERS"
printf '%-9s %-7s %9s %8s %8s %7s\n' replicas call req/s p50_ms p99_ms failed
for count in 1 2 3; do
  free_ports 1
  lb=${ports[0]}
  start_nginx "$lb" $(seq 0 $((count - 1)))
  for call in box search; do
    method=GetChargingStationsInBox
    [[ $call == search ]] && method=SearchLocations
    read -r rps p50 p99 bad < <(run_h2load "$lb" "$work/$call.bin" "$method")
    printf '%-9s %-7s %9s %8s %8s %7s\n' "$count" "$call" "$rps" "$p50" "$p99" "$bad"
    if ((bad)); then
      failed=1
      grep -v 'signal process' "$work/nginx/error.log" | sed 's/^[0-9/: ]*\[[a-z]*\] [0-9#]*: \*[0-9]* //; s/,.*//' |
        sort | uniq -c | sed 's/^/    nginx: /'
      awk '$2 != "0" && $3 != "0"' "$work/nginx/access.log" | sort | uniq -c | head -n 5 | sed 's/^/    access: /'
    fi
  done
  stop_nginx
done

echo "== 3 replicas, replica 0 killed (SIGKILL) a third of the way in"
free_ports 1
lb=${ports[0]}
start_nginx "$lb" 0 1 2
"$load" --target "127.0.0.1:$lb" --threads 16 --seconds "$seconds" --mix exact:1,forgiving:1,box:2 \
  --queries "$work/queries.txt" --service-config deploy/grpc-client-service-config.json \
  >"$work/kill.out" 2>"$work/kill.err" &
load_pid=$!
sleep "$(awk -v s="$seconds" 'BEGIN { print s / 3 }')"
kill -KILL "${replica_pid[0]}"
status=0
wait "$load_pid" || status=$?
echo "gRPC C++ client with the retry policy: $(tail -n 1 "$work/kill.out")"
((status == 0)) || { failed=1; head -n 5 "$work/kill.err"; }
echo "  nginx answered $(nginx_failed_calls) of its calls with an error (each sent again by the client)"
stop_nginx

# The same loss seen by a client without retries: replica 1 killed.
free_ports 1
lb=${ports[0]}
start_nginx "$lb" 1 2
: >"$work/nginx/access.log"
h2load -t 2 -c "$connections" -m "$streams" -D "$seconds" -d "$work/box.bin" \
  -H 'content-type: application/grpc' -H 'te: trailers' \
  "http://127.0.0.1:$lb/varnu_search.VarnuSearchService/GetChargingStationsInBox" >"$work/h2load-kill.out" &
h2_pid=$!
sleep "$(awk -v s="$seconds" 'BEGIN { print s / 3 }')"
kill -KILL "${replica_pid[1]}"
wait "$h2_pid" || true
calls=$(awk '$1 != 499 && ($2 != "-" || $3 != "-" || $4 == "OK")' "$work/nginx/access.log" | wc -l)
echo "h2load (no retries), 2 replicas, one killed: $(nginx_failed_calls) of $calls calls UNAVAILABLE"
stop_nginx
exit $failed
