#!/usr/bin/env bash
# The service's forgiving search side by side with Xapian's forgiving modes
# (bench/search_peers/xapian_forgiving.h), for queries typed as drivers type
# them, made with a fixed seed from random documents (typed_queries.h):
#   complete  1-3 words of a document, the last cut after 2-6 characters;
#             service: complete_last_token; Xapian: QueryParser FLAG_PARTIAL,
#             expansion to the 100 most frequent terms;
#   typo      1-3 words, one of >= 5 characters with one random edit
#             (substitution, deletion, insertion, swap); service: max_typos 1;
#             Xapian: each token of >= 5 characters ORed (OP_SYNONYM) with
#             its existing terms within one edit over the index's alphabet;
#   fold      1-3 words with a letter that folding changes, all folded;
#             service: fold_accents; Xapian: folded query on folded terms.
# Sets: synthetic European addresses (scripts/gen-synthetic-addresses.py,
# seed 1, the data of run.sh) and the world's cities (cities-data.sh).
#   - in process (forgiving_peers_bench), one core (taskset), limit 10,
#     per-mode queries per mode, alternating rounds: q/s (median of rounds),
#     p50, p99 and the ratio per mode, after an untimed count of the queries
#     that each side answers (they rank differently: the answers are not
#     compared hit for hit);
#   - with --e2e, on the sets of --e2e-sets: the service pinned to core
#     --core, called by forgiving_grpc_load (--in-flight calls outstanding on
#     one connection, cycling through the mode's queries, limit 10) pinned to
#     the other core, for --seconds per mode and round; in the same rounds,
#     alternating with it, Xapian in process on the service's core for as
#     long; q/s and p99 per mode (medians of the rounds). --client h2 (the
#     default) calls with nghttp2's client, as h2load does, so that the
#     service's core decides the rate; --client grpc with the official gRPC
#     C++ client, which spends about as much on a call as the service.
#
#   bench/search_peers/forgiving.sh [--sets 200000,2000000,cities] [--rounds 5]
#       [--per-mode 50] [--seed 1] [--core 1] [--clock wall|cpu]
#       [--e2e] [--e2e-only] [--e2e-sets 2000000,cities] [--e2e-rounds 3]
#       [--seconds 5] [--in-flight 4] [--client h2|grpc]
#
# Data is made once and reused under ${VARNU_BENCH_DIR:-/tmp/varnu-bench}: the
# synthetic sets in search-peers-<generator version>/ (as run.sh makes them,
# plus xapian-forgiving-N, the database with the folded copy), the cities in
# cities/<version>/. Binaries come from $BUILD_DIR (default build), built
# here. The queries of each set are kept in its data folder
# (forgiving-queries-*.tsv).
set -euo pipefail
cd "$(dirname "$0")/../.."

sets=200000,2000000,cities
rounds=5
per_mode=50
seed=1
core=1
clock=wall
e2e=0
e2e_only=0
e2e_sets=2000000,cities
e2e_rounds=3
seconds=5
in_flight=4
client=h2
while (($#)); do
  case $1 in
    --sets) sets=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --per-mode) per_mode=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --clock) clock=$2; shift 2 ;;
    --e2e) e2e=1; shift ;;
    --e2e-only) e2e=1; e2e_only=1; shift ;;
    --e2e-sets) e2e_sets=$2; shift 2 ;;
    --e2e-rounds) e2e_rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --client) client=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "forgiving.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build=${BUILD_DIR:-build}
for tool in taskset python3; do
  command -v "$tool" >/dev/null || { echo "forgiving.sh: $tool is missing" >&2; exit 1; }
done
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_BENCHMARKS=ON >/dev/null
fi
targets=(varnu-index-build xapian_index_build forgiving_peers_bench)
((e2e)) && targets+=(varnu-search forgiving_grpc_load)
cmake --build "$build" --target "${targets[@]}" >/dev/null
index_build=$build/tools/varnu-index-build/varnu-index-build
xapian_build=$build/bench/search_peers/xapian_index_build
bench=$build/bench/search_peers/forgiving_peers_bench
load=$build/bench/search_peers/forgiving_grpc_load
service=$build/tools/varnu-search/varnu-search
other_core=$((core == 0 ? 1 : 0))
source bench/search_peers/cities-data.sh

version=$(sha1sum scripts/gen-synthetic-addresses.py | cut -c1-8)
synthetic=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/search-peers-$version

# Sets manifest, input, xapian and queries for set $1.
prepare() {
  local set=$1
  if [[ $set == cities ]]; then
    prepare_cities
    manifest=$cities_manifest input=$cities_jsonl xapian=$cities_xapian
    queries=$cities_dir/forgiving-queries-$per_mode-$seed.tsv
  else
    mkdir -p "$synthetic"
    input=$synthetic/addresses-$set.jsonl
    manifest=$synthetic/service-$set/core-search-manifest.json
    xapian=$synthetic/xapian-forgiving-$set
    queries=$synthetic/forgiving-queries-$set-$per_mode-$seed.tsv
    if [[ ! -f $input ]]; then
      echo "generating $set addresses into $input" >&2
      python3 scripts/gen-synthetic-addresses.py --count "$set" --seed 1 --output "$input.tmp"
      mv "$input.tmp" "$input"
    fi
    if [[ ! -f $manifest ]]; then
      echo "building the service's index of $set documents" >&2
      "$index_build" --force --with-index --created-at 2026-01-01T00:00:00Z "$input" "$synthetic/service-$set" >/dev/null
    fi
    if [[ ! -d $xapian ]]; then
      echo "building the Xapian database of $set documents with the folded copy" >&2
      "$xapian_build" --folded "$input" "$xapian"
    fi
  fi
  find "$(dirname "$manifest")" "$xapian" -type f -exec cat {} + >/dev/null  # warm
}

IFS=, read -r -a set_list <<<"$sets"
IFS=, read -r -a e2e_list <<<"$e2e_sets"
results=$(mktemp)
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" "$results"
}
trap cleanup EXIT

if ((!e2e_only)); then
  for set in "${set_list[@]}"; do
    prepare "$set"
    echo "== $set, in process, pinned to core $core"
    taskset -c "$core" "$bench" --manifest "$manifest" --xapian "$xapian" --input "$input" \
      --per-mode "$per_mode" --seed "$seed" --rounds "$rounds" --limit 10 --clock "$clock" \
      --label "$set" --write-queries "$queries" | tee -a "$results" | grep -v '^row '
    echo
  done
  echo "== summary, in process (q/s: median of $rounds rounds; p50, p99 in ms over all calls; ratio: service q/s / Xapian q/s; found: queries with a hit, service/Xapian)"
  python3 - "$results" <<'PY'
import sys
rows = []
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("row "):
        p = line.split()
        rows.append((p[1], p[2], dict(x.split("=") for x in p[3:])))
print(f"{'set':>9} {'mode':>8} | {'service q/s':>11} {'p50':>7} {'p99':>7} | {'Xapian q/s':>10} {'p50':>7} {'p99':>7} | {'ratio':>6} | found")
for s, mode, r in rows:
    print(f"{s:>9} {mode:>8} | {float(r['service_qps']):>11.1f} {float(r['service_p50']):>7.3f} {float(r['service_p99']):>7.3f} | "
          f"{float(r['xapian_qps']):>10.1f} {float(r['xapian_p50']):>7.3f} {float(r['xapian_p99']):>7.3f} | "
          f"{float(r['ratio']):>6.2f} | {r['service_found']}/{r['xapian_found']} of {r['queries']}")
PY
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

((e2e)) || exit 0

# ---- End to end: the service over gRPC against Xapian in process ----
: >"$results"
for set in "${e2e_list[@]}"; do
  prepare "$set"
  if [[ ! -f $queries ]]; then
    "$bench" --manifest "$manifest" --xapian "$xapian" --input "$input" --per-mode "$per_mode" \
      --seed "$seed" --rounds 1 --label "$set" --write-queries "$queries" >/dev/null
  fi
  echo '[]' >"$work/overlay.json"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  NO_COLOR=1 taskset -c "$core" "$service" --search-manifest "$manifest" \
    --charger-overlay "$work/overlay.json" --listen "127.0.0.1:$port" >"$work/service.log" 2>&1 &
  pid=$!
  until grep -q 'varnu-search listening' "$work/service.log"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    sleep 0.01
  done
  echo "== $set end to end: service on core $core, $client client on core $other_core ($in_flight in flight), Xapian in process on core $core; ${seconds}s per run, $e2e_rounds rounds, limit 10"
  for ((r = 0; r < e2e_rounds; r++)); do
    for mode in complete typo fold; do
      grpc_run() {
        taskset -c "$other_core" "$load" --queries "$queries" --mode "$mode" --addr "127.0.0.1:$port" \
          --seconds "$seconds" --in-flight "$in_flight" --client "$client" --label "$set"
      }
      xapian_run() {
        taskset -c "$core" "$load" --queries "$queries" --mode "$mode" --xapian "$xapian" \
          --seconds "$seconds" --label "$set"
      }
      if ((r % 2 == 0)); then grpc_run; xapian_run; else xapian_run; grpc_run; fi
    done
  done | tee -a "$results"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
done
echo
echo "== summary, end to end (medians of $e2e_rounds rounds; q/s of the service over gRPC with $in_flight calls in flight, of Xapian in process on one thread; p99 in ms; ratio: service q/s / Xapian q/s)"
python3 - "$results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("e2e "):
        p = line.split()
        r = dict(x.split("=") for x in p[4:])
        runs.setdefault((p[1], p[3]), {}).setdefault(p[2], []).append(r)
print(f"{'set':>9} {'mode':>8} | {'service q/s':>11} {'p99':>8} {'errors':>6} | {'Xapian q/s':>10} {'p99':>8} | {'ratio':>6}")
for (s, mode), by in runs.items():
    med = lambda engine, k: statistics.median(float(r[k]) for r in by.get(engine, [{k: "nan"}]))
    errors = sum(int(r["errors"]) for r in by.get("service", []))
    sq, xq = med("service", "qps"), med("xapian", "qps")
    print(f"{s:>9} {mode:>8} | {sq:>11.1f} {med('service', 'p99'):>8.3f} {errors:>6} | {xq:>10.1f} {med('xapian', 'p99'):>8.3f} | {sq / xq:>6.2f}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
