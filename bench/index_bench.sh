#!/usr/bin/env bash
# The index figures on a synthetic index of 5,000,000 addresses, in one run:
#   - varnu-index-build: documents per second (median of 3 builds, wall clock
#     and CPU), with one parsing thread as the baseline and with the default
#     (one per processor);
#   - the index's size on disk per document;
#   - bench/index_bench: find_postings and the candidate readers, warm cache,
#     one thread, medians of 5 repetitions.
#
#   bench/index_bench.sh [COUNT]        (COUNT defaults to 5000000)
#
# Data goes to $VARNU_BENCH_DIR (default /tmp/varnu-search-bench): the
# generated JSON Lines (about 650 MB for 5,000,000 documents) and the index
# (about 1 GB), both reused by later runs. Binaries come from $BUILD_DIR
# (default build), built here when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-5000000}
data=${VARNU_BENCH_DIR:-/tmp/varnu-search-bench}
build=${BUILD_DIR:-build}
input=$data/synthetic-$count.jsonl
index=$data/index-$count
mkdir -p "$data"

if [[ ! -x $build/tools/varnu-index-build/varnu-index-build || ! -x $build/bench/index_bench ]]; then
  [[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target varnu-index-build index_bench
fi
if [[ ! -f $input ]]; then
  echo "generating $count synthetic addresses into $input" >&2
  python3 scripts/gen-synthetic-addresses.py --count "$count" --seed 1 --output "$input.tmp"
  mv "$input.tmp" "$input"
fi
cat "$input" >/dev/null  # warm the page cache

echo "== varnu-index-build, $count documents"
python3 - "$build/tools/varnu-index-build/varnu-index-build" "$input" "$index" "$count" <<'PY'
import os, resource, statistics, subprocess, sys, time
builder, src, out, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def run(threads):
    walls, cpus = [], []
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        args = [builder, "--force", "--with-index", "--created-at", "2026-01-01T00:00:00Z"]
        if threads:
            args += ["--threads", str(threads)]
        subprocess.run(args + [src, out], check=True, stdout=subprocess.DEVNULL)
        walls.append(time.monotonic() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    wall, cpu = statistics.median(walls), statistics.median(cpus)
    label = f"{threads} thread" if threads else "default threads"
    print(f"{label:>16}: median wall {wall:6.2f} s = {count / wall:9.0f} documents/s; "
          f"median CPU {cpu:6.2f} s = {cpu / count * 1e6:5.2f} us/document")
run(1)
run(0)
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== index size on disk"
python3 - "$index" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
sizes = {"docs": 0, "text": 0, "buckets": 0, "bucket indexes": 0}
for d, _, files in os.walk(root):
    for f in files:
        n = os.path.getsize(os.path.join(d, f))
        key = ("docs" if f.endswith("docs.bin") else "text" if f.endswith("text.bin") else
               "bucket indexes" if f.endswith(".idx") else "buckets" if f.endswith(".bin") else None)
        if key:
            sizes[key] += n
total = sum(sizes.values())
for k, v in sizes.items():
    print(f"{k:>15}: {v / 1e6:8.1f} MB  {v / count:6.1f} bytes/document")
print(f"{'total':>15}: {total / 1e6:8.1f} MB  {total / count:6.1f} bytes/document")
PY

echo "== index readers"
VARNU_BENCH_INDEX=$index "$build/bench/index_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true 2>&1 | grep -E "_median|^Run on|^Load|^Benchmark"
