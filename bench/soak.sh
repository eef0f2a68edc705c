#!/usr/bin/env bash
# A soak of one service: MINUTES minutes (default 10) of mixed traffic while
# the index is switched by link and the charger overlay reloaded every minute.
#   1. builds the service, the index builder and varnu-grpc-load (build/),
#   2. makes two indexes of DOCS synthetic addresses (seeds 1 and 2; the first
#      with bucket index files, term file and place file, the second without,
#      so that the service makes them) and two overlays of STATIONS stations,
#   3. starts the service with --reload-on-sighup on a link "current" to a copy
#      of the first index, and beside it THREADS client threads (official gRPC
#      C++ client: exact and forgiving searches, boxes, and the geography
#      calls: nearest stations, stations along a route, what is here) and the
#      hostile clients of bench/soak_hostile.py,
#   4. at the end of every minute but the last: notes the resident memory,
#      switches the link to a fresh copy of the other index, renames the other
#      overlay into place and sends SIGHUP, waits for the reload, then starts
#      a fresh service on the same files and compares 100 answers of each kind
#      of call byte for byte with the soaked one's,
#   5. prints calls, errors by code and p50/p99 per kind of call for every
#      minute (varnu-grpc-load), resident memory per minute, and the checks.
# Exits 0 iff no call failed, every comparison was identical and the resident
# memory after the last minute is within 10 % of the first minute's.
#   bench/soak.sh [MINUTES]
# Settings: DOCS (default 50000), STATIONS (default 20000), THREADS (default
# 6), VARNU_BUILD_DIR (default build/), VARNU_NO_BUILD=1 to use it as built.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
docs=${DOCS:-50000}
stations=${STATIONS:-20000}
threads=${THREADS:-6}
((minutes >= 2)) || { echo "soak: at least 2 minutes" >&2; exit 2; }

# The hostile clients need python3-h2; Debian's python3 has it where another
# python3 comes first in PATH.
hostile_python=python3
/usr/bin/python3 -c 'import h2' 2>/dev/null && hostile_python=/usr/bin/python3
$hostile_python -c 'import h2' 2>/dev/null || { echo "soak: python3-h2 is missing (scripts/install-deps.sh)" >&2; exit 1; }

VARNU_EXTRA_TARGETS=varnu-grpc-load source scripts/service-scratch.sh
source scripts/replica-set.sh
load=$build/tools/varnu-grpc-load/varnu-grpc-load
mix=exact:3,forgiving:2,box:3,nearest:2,route:1,reverse:2

for seed in 1 2; do
  python3 scripts/gen-synthetic-addresses.py --count "$docs" --seed "$seed" --output "$work/docs-$seed.jsonl"
  python3 scripts/gen-overlay.py "$stations" "$seed" -o "$work/chargers-$seed.json"
done
"$builder" --with-index --with-terms --with-places "$work/docs-1.jsonl" "$work/template-1" >/dev/null
"$builder" "$work/docs-2.jsonl" "$work/template-2" >/dev/null
# Queries drawn from both document sets: street and town ("Hauptstraße Berlin").
python3 - "$work/docs-1.jsonl" "$work/docs-2.jsonl" >"$work/queries.txt" <<'PY'
import json, re, sys
for path in sys.argv[1:]:
    for n, line in enumerate(open(path, encoding="utf-8")):
        if n % 200 == 0:
            words = re.findall(r"[^\W\d_]{3,}", json.loads(line)["text"])
            if len(words) >= 2:
                print(words[0], words[-1])
PY

cp -a "$work/template-1" "$work/index-0"
ln -s index-0 "$work/current"
cp "$work/chargers-1.json" "$work/chargers.json"
manifest=$work/current/core-search-manifest.json
start_replica 0 "$manifest" "$work/chargers.json" --reload-on-sighup true
pid=${replica_pid[0]}
target=127.0.0.1:${replica_port[0]}

rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

echo "== soak: $minutes minutes, $docs documents and $stations stations per index/overlay, $threads client threads ($mix)"
"$load" --target "$target" --threads "$threads" --seconds $((minutes * 60)) --report-every 60 \
  --mix "$mix" --queries "$work/queries.txt" >"$work/load.out" 2>"$work/load.err" &
load_pid=$!
pids+=($load_pid)
$hostile_python bench/soak_hostile.py "${replica_port[0]}" $((minutes * 60 - 5)) >"$work/hostile.out" 2>&1 &
hostile_pid=$!
pids+=($hostile_pid)
start=$(date +%s)

rss=()
compare_failed=0
for ((m = 1; m < minutes; m++)); do
  sleep $((start + 60 * m - $(date +%s)))
  rss[m]=$(rss_mib "$pid")
  seed=$((m % 2 + 1))
  cp -a "$work/template-$seed" "$work/index-$m"
  ln -sfn "index-$m" "$work/current.tmp" && mv -T "$work/current.tmp" "$work/current"
  cp "$work/chargers-$seed.json" "$work/chargers.json.tmp" && mv "$work/chargers.json.tmp" "$work/chargers.json"
  kill -HUP "$pid"
  for _ in $(seq 1 300); do
    (($(grep -c 'Charger overlay reloaded' "$work/replica-0.log") >= m)) && break
    sleep 0.1
  done
  (($(grep -c 'Charger overlay reloaded' "$work/replica-0.log") >= m)) ||
    { echo "FAIL: minute $m: the overlay was not reloaded"; compare_failed=1; }
  rm -rf "$work/index-$((m - 2))"
  # A fresh service on the files now in place answers alike.
  start_replica 1 "$manifest" "$work/chargers.json"
  if out=$("$load" compare --target "$target" --against "127.0.0.1:${replica_port[1]}" --mix exact:1,forgiving:1,box:1,nearest:1,route:1,reverse:1 \
    --count 100 --seed "$m" --queries "$work/queries.txt" 2>&1); then
    echo "minute $m: switched to index $seed and overlay $seed; fresh service $out"
  else
    echo "FAIL: minute $m: $out"
    compare_failed=1
  fi
  kill "${replica_pid[1]}"
  wait "${replica_pid[1]}" 2>/dev/null || true
done
load_status=0
wait "$load_pid" || load_status=$?
rss[minutes]=$(rss_mib "$pid")
wait "$hostile_pid" || true

cat "$work/load.out"
cat "$work/hostile.out"
echo "resident memory per minute (MiB): ${rss[*]}"
failed=0
((load_status == 0)) || { failed=1; echo "FAIL: calls failed"; head -n 5 "$work/load.err"; }
((compare_failed == 0)) || failed=1
if awk -v a="${rss[1]}" -v b="${rss[minutes]}" 'BEGIN { exit !(b <= a * 1.1 && b >= a * 0.9) }'; then
  echo "resident memory after the last minute: ${rss[minutes]} MiB, first minute ${rss[1]} MiB (within 10 %)"
else
  failed=1
  echo "FAIL: resident memory after the last minute ${rss[minutes]} MiB, first minute ${rss[1]} MiB"
fi
((failed == 0)) && echo "soak: passed"
exit $failed
