#!/usr/bin/env bash
# A scale rehearsal on one machine: an index of DOCS synthetic addresses
# (default 50,000,000) and an overlay of STATIONS stations (default
# 10,000,000), beside the same figures at BASE_DOCS documents (default
# 2,000,000), each:
#   - generated and built as a stream (scripts/gen-synthetic-addresses.py,
#     seed 1, piped into varnu-index-build --with-index --with-terms
#     --with-places -): build time and the builder's peak resident memory,
#   - its size on disk, by file kind,
#   - served by varnu-search with the compiled overlay: start-up time (start
#     to "listening"), resident memory after start and after the load below,
#   - called with one client thread of varnu-grpc-load for LOAD_SECONDS
#     seconds per kind of call (default 30) after a warm-up of every kind
#     (the first calls load the term file and the place file) and a wait
#     until the service is idle (the document figures are made in the
#     background): p50 and p99 of the KINDS (default all of them: exact and
#     forgiving searches of street and town of addresses spread over the
#     index, boxes, nearest stations, stations along a route, what is here).
# The overlay is generated as JSON (scripts/gen-overlay.py) and compiled
# (varnu-overlay-build); the header gives both files' sizes, the compile's
# time and peak memory, and the start-up of a service with the JSON overlay
# and the base index.
# Everything goes to SCALE_DIR (default /tmp/varnu-scale), kept between runs:
# an index or overlay already there is not built again (delete it to measure
# its build). Disk: about 160 bytes per document and 500 bytes per station.
#   bench/scale.sh [DOCS] [STATIONS] [BASE_DOCS]
# VARNU_BUILD_DIR chooses the build directory (default build/);
# VARNU_NO_BUILD=1 uses it as built.
set -euo pipefail
cd "$(dirname "$0")/.."
docs=${1:-50000000}
stations=${2:-10000000}
base=${3:-2000000}
load_seconds=${LOAD_SECONDS:-30}
kinds=${KINDS:-exact forgiving box nearest route reverse}
dir=${SCALE_DIR:-/tmp/varnu-scale}
mkdir -p "$dir"

VARNU_EXTRA_TARGETS="varnu-grpc-load varnu-overlay-build" source scripts/service-scratch.sh
source scripts/replica-set.sh
load=$build/tools/varnu-grpc-load/varnu-grpc-load
overlay_build=$build/tools/varnu-overlay-build/varnu-overlay-build

rss_mib() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

overlay=$dir/chargers-$stations.json
overlay_bin=$dir/chargers-$stations.bin
if [[ ! -f $overlay ]]; then
  python3 scripts/gen-overlay.py "$stations" 1 -o "$overlay.tmp"
  mv "$overlay.tmp" "$overlay"
fi
if [[ ! -f $overlay_bin ]]; then
  t0=$(now)
  /usr/bin/time -f %M -o "$dir/overlay-build.rss" "$overlay_build" "$overlay" "$overlay_bin" >/dev/null
  echo "$(seconds_since "$t0") $(awk '{ printf "%.0f", $1 / 1024 }' "$dir/overlay-build.rss")" >"$dir/overlay-build.figures"
fi
overlay_build_figures=$(cat "$dir/overlay-build.figures" 2>/dev/null || echo "- -")

# Starts the service on manifest $1 with the options after it, on a free
# port, and waits until it listens; sets $pid, $port and $startup (seconds).
start_service() {
  local manifest=$1 log=$2 t0
  shift 2
  free_ports 1
  port=${ports[0]}
  t0=$(now)
  NO_COLOR=1 "$service" --search-manifest "$manifest" --listen "127.0.0.1:$port" "$@" >"$log" 2>&1 &
  pid=$!
  pids+=($pid)
  until grep -qs 'varnu-search listening' "$log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$log"; return 1; }
    sleep 0.05
  done
  startup=$(seconds_since "$t0")
}

stop_service() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# Waits until the service has used less than 50 ms of processor time in a
# second (at most 10 minutes): work it does in the background is done.
wait_idle() {
  local before after
  for _ in $(seq 1 600); do
    before=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    sleep 1
    after=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
    (((after - before) * 1000 / $(getconf CLK_TCK) < 50)) && return 0
  done
}

measure() {
  local n=$1 index=$dir/index-$1 build_s=- build_rss=- queries=$dir/queries-$1.txt
  if [[ ! -f $index/core-search-manifest.json ]]; then
    local t0 t1
    t0=$(now)
    python3 scripts/gen-synthetic-addresses.py --count "$n" --seed 1 |
      /usr/bin/time -f %M -o "$dir/build-$n.rss" "$builder" --force --with-index --with-terms --with-places - "$index" \
        >/dev/null
    t1=$(now)
    build_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", b - a }')
    build_rss=$(awk '{ printf "%.0f", $1 / 1024 }' "$dir/build-$n.rss")
    echo "$build_s $build_rss" >"$dir/build-$n.figures"
  elif [[ -f $dir/build-$n.figures ]]; then
    read -r build_s build_rss <"$dir/build-$n.figures"
  fi
  if [[ ! -f $queries ]]; then
    # Street and town of 2,000 documents spread over the whole index.
    python3 - "$index/core-search-text.bin" "$n" >"$queries" <<'PY'
import re, sys
path, n = sys.argv[1], int(sys.argv[2])
size = __import__("os").path.getsize(path)
with open(path, "rb") as f:
    for k in range(2000):
        f.seek(size * k // 2000)
        chunk = f.read(400).decode("utf-8", "ignore")
        words = re.findall(r"[^\W\d_]{3,}", chunk)
        if len(words) >= 6:
            print(words[2], words[5])
PY
  fi
  local disk docs_b text_b buckets_b terms_b places_b
  docs_b=$(stat -c %s "$index/core-search-docs.bin")
  text_b=$(stat -c %s "$index/core-search-text.bin")
  terms_b=$(stat -c %s "$index/core-search-lexical-buckets/core-search-terms.bin")
  places_b=$(stat -c %s "$index/core-search-lexical-buckets/core-search-places.bin")
  # The bucket files with their index files, without the term and place files.
  buckets_b=$(($(du -sb "$index/core-search-lexical-buckets" | cut -f1) - terms_b - places_b))
  disk=$(du -sb "$index" | cut -f1)

  local pid port startup
  start_service "$index/core-search-manifest.json" "$dir/service-$n.log" --charger-overlay-bin "$overlay_bin"
  local rss_start
  rss_start=$(rss_mib "$pid")
  # Warm-up: the first forgiving call loads the term file, the first what is
  # here the place file; the first search starts the document figures.
  for kind in $kinds; do
    "$load" --target "127.0.0.1:$port" --threads 1 --seconds 3 --mix "$kind:1" --queries "$queries" \
      --deadline-ms 600000 >/dev/null
  done
  wait_idle "$pid"
  local lat=""
  for kind in $kinds; do
    lat+=" $kind $("$load" --target "127.0.0.1:$port" --threads 1 --seconds "$load_seconds" --mix "$kind:1" \
      --queries "$queries" --deadline-ms 60000 | sed -n 's/.* p50=\([0-9.]*\)ms p99=\([0-9.]*\)ms.*/\1 \2/p')"
  done
  local rss_after
  rss_after=$(rss_mib "$pid")
  stop_service
  echo "$n $build_s $build_rss $disk $docs_b $text_b $buckets_b $terms_b $places_b $startup $rss_start $rss_after$lat" \
    >>"$dir/results"
}

: >"$dir/results"
measure "$base"
((docs != base)) && measure "$docs"
# The JSON overlay instead of the compiled one, with the base index.
start_service "$dir/index-$base/core-search-manifest.json" "$dir/service-json.log" --charger-overlay "$overlay"
json_startup=$startup json_rss=$(rss_mib "$pid")
stop_service
read -r overlay_build_s overlay_build_rss <<<"$overlay_build_figures"
echo "== $(nproc) processors; overlay of $stations stations: JSON $(stat -c %s "$overlay") bytes, compiled" \
  "$(stat -c %s "$overlay_bin") bytes in $overlay_build_s s (peak $overlay_build_rss MiB); a service with the JSON" \
  "overlay and the base index listens after $json_startup s with $json_rss MiB resident"
python3 - "$dir/results" <<'PY'
import sys
mib = lambda b: "%.0f MiB" % (int(b) / 2**20)
rows = [line.split() for line in open(sys.argv[1])]
print("%-12s %8s %10s %10s %9s %9s %9s %9s %9s %8s %9s %9s  %s" % (
    "documents", "build_s", "build_rss", "disk", "docs", "text", "buckets", "terms", "places",
    "start_s", "rss_start", "rss_after", "p50/p99 ms per call"))
for r in rows:
    lat = r[12:]
    calls = " ".join("%s %s/%s" % (lat[i], lat[i + 1], lat[i + 2]) for i in range(0, len(lat), 3))
    print("%-12s %8s %10s %10s %9s %9s %9s %9s %9s %8s %9s %9s  %s" % (
        r[0], r[1], (r[2] + " MiB") if r[2] != "-" else "-", mib(r[3]), mib(r[4]), mib(r[5]), mib(r[6]),
        mib(r[7]), mib(r[8]), r[9], r[10] + " MiB", r[11] + " MiB", calls))
PY
