#!/usr/bin/env bash
# A scale rehearsal on one machine: an index of DOCS synthetic addresses
# (default 50,000,000) and an overlay of STATIONS stations (default
# 10,000,000), beside the same figures at BASE_DOCS documents (default
# 2,000,000), each:
#   - generated and built as a stream (scripts/gen-synthetic-addresses.py,
#     seed 1, piped into varnu-index-build --with-index --with-terms -): build
#     time and the builder's peak resident memory,
#   - its size on disk, by file kind, and the overlay file's,
#   - served by varnu-search: start-up time (start to "listening"), resident
#     memory after start and after the load below,
#   - called with one client thread of varnu-grpc-load for LOAD_SECONDS
#     seconds per kind of call (default 30): exact and forgiving searches
#     (street and town of addresses spread over the index) and boxes, p50 and
#     p99; the calls of VarnuGeoService join as rows of KINDS.
# Everything goes to SCALE_DIR (default /tmp/varnu-scale), kept between runs:
# an index or overlay already there is not built again (delete it to measure
# its build). Disk: about 145 bytes per document and 415 bytes per station.
#   bench/scale.sh [DOCS] [STATIONS] [BASE_DOCS]
# VARNU_BUILD_DIR chooses the build directory (default build/);
# VARNU_NO_BUILD=1 uses it as built.
set -euo pipefail
cd "$(dirname "$0")/.."
docs=${1:-50000000}
stations=${2:-10000000}
base=${3:-2000000}
load_seconds=${LOAD_SECONDS:-30}
kinds=${KINDS:-exact forgiving box}
dir=${SCALE_DIR:-/tmp/varnu-scale}
mkdir -p "$dir"

VARNU_EXTRA_TARGETS=varnu-grpc-load source scripts/service-scratch.sh
source scripts/replica-set.sh
load=$build/tools/varnu-grpc-load/varnu-grpc-load

overlay=$dir/chargers-$stations.json
if [[ ! -f $overlay ]]; then
  python3 scripts/gen-overlay.py "$stations" 1 -o "$overlay.tmp"
  mv "$overlay.tmp" "$overlay"
fi

rss_mib() { awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
now() { date +%s.%N; }

measure() {
  local n=$1 index=$dir/index-$1 build_s=- build_rss=- queries=$dir/queries-$1.txt
  if [[ ! -f $index/core-search-manifest.json ]]; then
    local t0 t1
    t0=$(now)
    python3 scripts/gen-synthetic-addresses.py --count "$n" --seed 1 |
      /usr/bin/time -f %M -o "$dir/build-$n.rss" "$builder" --force --with-index --with-terms - "$index" >/dev/null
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
  local disk docs_b text_b buckets_b terms_b
  docs_b=$(stat -c %s "$index/core-search-docs.bin")
  text_b=$(stat -c %s "$index/core-search-text.bin")
  terms_b=$(stat -c %s "$index/core-search-lexical-buckets/core-search-terms.bin")
  # The bucket files with their index files, without the term file.
  buckets_b=$(($(du -sb "$index/core-search-lexical-buckets" | cut -f1) - terms_b))
  disk=$(du -sb "$index" | cut -f1)

  free_ports 2
  local t0 t1 pid port=${ports[0]}
  t0=$(now)
  NO_COLOR=1 "$service" --search-manifest "$index/core-search-manifest.json" --charger-overlay "$overlay" \
    --listen "127.0.0.1:$port" >"$dir/service-$n.log" 2>&1 &
  pid=$!
  pids+=($pid)
  until grep -q 'listening' "$dir/service-$n.log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$dir/service-$n.log"; return 1; }
    sleep 0.05
  done
  t1=$(now)
  local startup rss_start
  startup=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  rss_start=$(rss_mib "$pid")
  local lat=""
  for kind in $kinds; do
    # Warm-up: the first forgiving call makes the term dictionary.
    "$load" --target "127.0.0.1:$port" --threads 1 --seconds 3 --mix "$kind:1" --queries "$queries" \
      --deadline-ms 120000 >/dev/null
    lat+=" $kind $("$load" --target "127.0.0.1:$port" --threads 1 --seconds "$load_seconds" --mix "$kind:1" \
      --queries "$queries" --deadline-ms 60000 | sed -n 's/.* p50=\([0-9.]*\)ms p99=\([0-9.]*\)ms.*/\1 \2/p')"
  done
  local rss_after
  rss_after=$(rss_mib "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$n $build_s $build_rss $disk $docs_b $text_b $buckets_b $terms_b $startup $rss_start $rss_after$lat" >>"$dir/results"
}

: >"$dir/results"
echo "== $(nproc) processors; overlay of $stations stations: $(stat -c %s "$overlay") bytes"
measure "$base"
((docs != base)) && measure "$docs"
python3 - "$dir/results" "$stations" <<'PY'
import sys
mib = lambda b: "%.0f MiB" % (int(b) / 2**20)
rows = [line.split() for line in open(sys.argv[1])]
print("%-12s %10s %10s %10s %9s %9s %9s %9s %8s %9s %9s  %s" % (
    "documents", "build_s", "build_rss", "disk", "docs", "text", "buckets", "terms",
    "start_s", "rss_start", "rss_after", "p50/p99 ms per call"))
for r in rows:
    lat = r[11:]
    calls = " ".join("%s %s/%s" % (lat[i], lat[i + 1], lat[i + 2]) for i in range(0, len(lat), 3))
    print("%-12s %10s %10s %10s %9s %9s %9s %9s %8s %9s %9s  %s" % (
        r[0], r[1], (r[2] + " MiB") if r[2] != "-" else "-", mib(r[3]), mib(r[4]), mib(r[5]), mib(r[6]),
        mib(r[7]), r[8], r[9] + " MiB", r[10] + " MiB", calls))
PY
