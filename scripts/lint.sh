#!/usr/bin/env bash
# Checks the sources: formatting against .clang-format and the checks of
# .clang-tidy, over every C++ source of the tree except the generated Unicode
# tables. Needs a configured build (compile_commands.json), by default the one
# scripts/test.sh makes in build/.
#   scripts/lint.sh [BUILD_DIR]
#   scripts/lint.sh --fix        reformats instead of checking the format
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [[ ${1:-} == --fix ]]; then fix=1; shift; fi
build=${1:-build}

mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v 'core_search/unicode_tables.cc$')

if ((fix)); then
  clang-format -i "${sources[@]}"
  exit 0
fi

echo "lint: clang-format on ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

[[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json (run scripts/test.sh first)" >&2; exit 1; }
# Translation units the build knows, tests and benchmarks included (the fuzz
# targets exist only in the clang build).
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cc$' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$PWD/$f"; done)
echo "lint: clang-tidy on ${#units[@]} translation units"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${units[@]}" > "$build/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u >&2
  echo "lint: clang-tidy found problems (full log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: clean"
