#!/usr/bin/env bash
# Runs every libFuzzer target for a while, each with a corpus that grows from
# run to run outside the repository (the seed corpora in fuzz/corpus/ are only
# read). Crashes are written next to the corpus and end the script.
#   scripts/fuzz.sh [SECONDS]        (per target; default 60)
# Corpora: ${VARNU_FUZZ_DIR:-${XDG_CACHE_HOME:-~/.cache}/varnu-search/fuzz}/<target>/.
# Builds the clang sanitizer build (build-asan, as scripts/test.sh asan does) if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
work=${VARNU_FUZZ_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varnu-search/fuzz}
build=build-asan

if [[ ! -f $build/build.ninja ]]; then
  scripts/install-deps.sh
  CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNU_WERROR=ON \
    -DVARNU_SANITIZE=address -DVARNU_FUZZ=ON -DVARNU_BENCHMARKS=OFF
fi
mapfile -t targets < <(cd fuzz && ls ./*_fuzzer.cc | sed 's|^\./||; s|\.cc$||')
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/crashes"
  echo "fuzz: $t for ${seconds}s (corpus $work/$t/corpus)"
  "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$t/crashes/" "$work/$t/corpus" "fuzz/corpus/$t" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)|ERROR|SUMMARY' || true
  if compgen -G "$work/$t/crashes/*" >/dev/null; then
    echo "fuzz: $t found a crash: $(ls "$work/$t/crashes")" >&2
    exit 1
  fi
done
echo "fuzz: done"
