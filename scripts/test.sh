#!/usr/bin/env bash
# Builds and runs every test.
#   scripts/test.sh          g++ build, all tests
#   scripts/test.sh asan     clang build with AddressSanitizer + UndefinedBehaviorSanitizer,
#                            fuzz targets included (each replays its seed corpus)
#   scripts/test.sh tsan     g++ build with ThreadSanitizer, the concurrency tests
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-default}

scripts/install-deps.sh

jobs=$(nproc)
case "$mode" in
  default)
    dir=build
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_WERROR=ON
    ctest_args=()
    ;;
  asan)
    dir=build-asan
    CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNU_WERROR=ON \
      -DVARNU_SANITIZE=address -DVARNU_FUZZ=ON -DVARNU_BENCHMARKS=OFF
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest_args=()
    ;;
  tsan)
    dir=build-tsan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_WERROR=ON \
      -DVARNU_SANITIZE=thread -DVARNU_BENCHMARKS=OFF
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest_args=(-L concurrency)
    ;;
  *)
    echo "usage: scripts/test.sh [asan|tsan]" >&2
    exit 2
    ;;
esac

cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
