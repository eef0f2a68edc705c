#!/usr/bin/env bash
# The service's location search side by side with Xapian's exact-count mode,
# on synthetic European addresses (scripts/gen-synthetic-addresses.py, seed 1)
# and the queries of bench/search_peers/queries.txt:
#   - in process, one core (taskset), several alternating rounds, limit 100:
#     queries per second, p50 and p99 of both and their ratio, the slowest
#     queries, after a check that both find the same documents for every query
#     (search_peers_bench);
#   - with --e2e, the whole service under h2load (-c 4 -m 16 -D 5) on loopback
#     with a common-token and a rare-token search over the largest index
#     (calls still running at the end are not in the percentiles: the count
#     of calls done against started tells how many).
#
#   bench/search_peers/run.sh [--docs 200000,2000000] [--rounds 7] [--core 1]
#                             [--clock wall|cpu] [--e2e]
#
# Forgiving searches (as you type, typos, accents) against Xapian's forgiving
# modes: forgiving.sh; the quality of their answers: quality.sh.
#
# --clock cpu times each in-process call by the thread's processor time, which
# a busy machine disturbs less than the wall clock (the default).
#
# Data is made once per generator version into ${VARNU_BENCH_DIR:-/tmp/varnu-bench}
# (for 2,000,000 documents about 750 MB: the JSON Lines, the service's index
# built with --with-index, the Xapian database) and reused. Binaries come from
# $BUILD_DIR (default build), configured and built here when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

docs=200000,2000000
rounds=7
core=1
e2e=0
clock=wall
while (($#)); do
  case $1 in
    --docs) docs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --clock) clock=$2; shift 2 ;;
    --e2e) e2e=1; shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build=${BUILD_DIR:-build}
for tool in taskset python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_BENCHMARKS=ON >/dev/null
fi
targets=(varnu-index-build xapian_index_build search_peers_bench)
((e2e)) && targets+=(varnu-search)
cmake --build "$build" --target "${targets[@]}" >/dev/null
index_build=$build/tools/varnu-index-build/varnu-index-build
xapian_build=$build/bench/search_peers/xapian_index_build
bench=$build/bench/search_peers/search_peers_bench
queries=bench/search_peers/queries.txt

# One cache folder per generator version, so a changed generator makes new data.
version=$(sha1sum scripts/gen-synthetic-addresses.py | cut -c1-8)
data=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/search-peers-$version
mkdir -p "$data"

prepare() {
  local n=$1 input=$data/addresses-$n.jsonl
  if [[ ! -f $input ]]; then
    echo "generating $n addresses into $input" >&2
    python3 scripts/gen-synthetic-addresses.py --count "$n" --seed 1 --output "$input.tmp"
    mv "$input.tmp" "$input"
  fi
  if [[ ! -f $data/service-$n/core-search-manifest.json ]]; then
    echo "building the service's index of $n documents" >&2
    "$index_build" --force --with-index --created-at 2026-01-01T00:00:00Z "$input" "$data/service-$n" >/dev/null
  fi
  if [[ ! -d $data/xapian-$n ]]; then
    echo "building the Xapian database of $n documents" >&2
    "$xapian_build" "$input" "$data/xapian-$n"
  fi
}

warm() {  # both indexes into the page cache
  find "$data/service-$1" "$data/xapian-$1" -type f -exec cat {} + >/dev/null
}

IFS=, read -r -a counts <<<"$docs"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for n in "${counts[@]}"; do
  prepare "$n"
  warm "$n"
  echo "== $n documents, pinned to core $core"
  taskset -c "$core" "$bench" --manifest "$data/service-$n/core-search-manifest.json" --xapian "$data/xapian-$n" \
    --queries "$queries" --rounds "$rounds" --limit 100 --label "$n" --clock "$clock" | tee -a "$results" | grep -v -E '^(row|slow) '
  echo
done

echo "== summary (q/s: median of $rounds rounds; p50, p99 in ms over all calls; ratio: service q/s / Xapian q/s)"
python3 - "$results" <<'PY'
import re, sys
rows, slow = [], []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("row "):
        parts = line.split()
        rows.append((parts[1], dict(p.split("=") for p in parts[2:])))
    elif line.startswith("slow "):
        slow.append(line[5:].rstrip())
print(f"{'documents':>10} | {'service q/s':>11} {'p50':>8} {'p99':>8} | {'Xapian q/s':>10} {'p50':>8} {'p99':>8} | {'ratio':>5}")
for label, r in rows:
    print(f"{int(label):>10,} | {float(r['service_qps']):>11.1f} {float(r['service_p50']):>8.3f} "
          f"{float(r['service_p99']):>8.3f} | {float(r['xapian_qps']):>10.1f} {float(r['xapian_p50']):>8.3f} "
          f"{float(r['xapian_p99']):>8.3f} | {float(r['ratio']):>5.2f}")
print("slowest queries for the service (median ms per call):")
for s in slow:
    print("  " + s)
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

((e2e)) || exit 0

# ---- End to end: the service under h2load over the largest index ----
command -v h2load >/dev/null || { echo "run.sh: h2load is missing (scripts/install-deps.sh)" >&2; exit 1; }
n=${counts[-1]}
common=${E2E_COMMON:-berlin}
rare=${E2E_RARE:-debadime}
service=$build/tools/varnu-search/varnu-search
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$results"
}
trap cleanup EXIT
echo '[]' >"$work/overlay.json"
python3 - "$work" "$common" "$rare" <<'PY'
import struct, sys
work = sys.argv[1]
def varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        if not n:
            return out + bytes([b])
        out += bytes([b | 0x80])
for name, text in (("common", sys.argv[2]), ("rare", sys.argv[3])):
    q = text.encode()
    msg = b"\x0a" + varint(len(q)) + q + b"\x10" + varint(100)  # query, limit 100
    open(f"{work}/{name}.bin", "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
NO_COLOR=1 "$service" --search-manifest "$data/service-$n/core-search-manifest.json" \
  --charger-overlay "$work/overlay.json" --listen "127.0.0.1:$port" >"$work/service.log" 2>&1 &
pid=$!
until grep -q 'varnu-search listening' "$work/service.log"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
  sleep 0.01
done
url=http://127.0.0.1:$port/varnu_search.VarnuSearchService/SearchLocations
headers=(-H 'content-type: application/grpc' -H 'te: trailers')
echo
echo "== end to end, $n documents: h2load -c 4 -m 16 -D 5 -t 1, limit 100, service unpinned"
for name in common rare; do
  h2load -n 50 -c 1 -m 1 -t 1 -d "$work/$name.bin" "${headers[@]}" "$url" >/dev/null  # warm-up
  rm -f "$work/$name.log"
  h2load -c 4 -m 16 -D 5 -t 1 -d "$work/$name.bin" "${headers[@]}" --log-file "$work/$name.log" "$url" \
    >"$work/$name.out"
  query=$common
  [[ $name == rare ]] && query=$rare
  python3 - "$name" "$query" "$work/$name.log" "$work/$name.out" <<'PY'
import re, sys
name, query, log, out = sys.argv[1:5]
rows = [l.split("\t") for l in open(log) if l.strip()]
lat = sorted(int(r[2]) for r in rows if r[1] != "0")
bad = sum(1 for r in rows if r[1] not in ("0", "200"))
text = open(out).read()
rps = re.search(r"finished in [^,]+, ([\d.]+) req/s", text).group(1)
started = re.search(r"requests: .*?(\d+) started", text).group(1)
failed = re.search(r"requests: .*?(\d+) failed", text).group(1)
pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] / 1000
print(f"{name:>6} \"{query}\": {float(rps):9.1f} req/s  p50 {pct(.5):8.2f} ms  p90 {pct(.9):8.2f} ms  "
      f"p99 {pct(.99):8.2f} ms  max {lat[-1] / 1000:8.2f} ms  ({len(lat)} calls done of {started} started, "
      f"not 200: {bad}, failed: {failed})")
PY
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
