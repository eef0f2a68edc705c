#!/usr/bin/env bash
# Runs varnu-search on the bundled sample data, from a fresh machine:
#   1. installs the Debian packages that are missing (scripts/install-deps.sh; root),
#   2. builds the service, the index builder and the client (build/),
#   3. makes the sample index from data/sample/documents.jsonl and a sample
#      charger overlay of 5,000 stations, under build/demo/ (or $VARNU_DEMO_DIR),
#   4. starts the service on the default address 0.0.0.0:50053,
#   5. calls it with the project's client, and keeps it serving until Ctrl-C.
#
#   scripts/run-demo.sh          serve after the demo calls, until Ctrl-C
#   scripts/run-demo.sh --once   stop the service after the demo calls
# VARNU_BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
once=0
case "${1:-}" in
  --once) once=1 ;;
  "") ;;
  *) echo "usage: scripts/run-demo.sh [--once]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

build=${VARNU_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target varnu-search varnu-index-build varnu-search-client

service=$build/tools/varnu-search/varnu-search
builder=$build/tools/varnu-index-build/varnu-index-build
client=$build/tools/varnu-search-client/varnu-search-client

data=${VARNU_DEMO_DIR:-$build/demo}
mkdir -p "$data"
echo "== sample index and charger overlay in $data"
"$builder" --force --with-index data/sample/documents.jsonl "$data/index"
python3 scripts/gen-overlay.py 5000 1 -o "$data/chargers.json"

echo "== starting varnu-search on 0.0.0.0:50053 (log: $data/service.log)"
"$service" --search-manifest "$data/index/core-search-manifest.json" \
  --charger-overlay "$data/chargers.json" >"$data/service.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
# Up once the client gets an answer; give up if the service ends first.
for _ in $(seq 1 300); do
  if ! kill -0 $pid 2>/dev/null; then
    cat "$data/service.log" >&2
    echo "varnu-search did not start" >&2
    exit 1
  fi
  if "$client" box 0 0 0 0 >/dev/null 2>&1; then break; fi
  sleep 0.1
done
cat "$data/service.log"

# Shows a command as one would type it, then runs it.
run() {
  local shown=""
  for arg in "$@"; do
    [[ $arg == *" "* ]] && arg="\"$arg\""
    shown+=" $arg"
  done
  echo
  echo "\$${shown}"
  "$@" || true
}
echo
echo "== calls with the project's client"
run "$client" search "Bahnhofstrasse Zürich" --limit 3
run "$client" search "bahnhofstrasse" --limit 3 --near 47.3705,8.5215,200
run "$client" search "x"
run "$client" box 8.4 47.3 8.6 47.4 --max 5

if ((once)); then
  exit 0
fi
echo
echo "== varnu-search serves on 0.0.0.0:50053 until Ctrl-C; try for example"
echo "   $client search \"Rue du Rhône Genève\""
echo "   $client box 6.0 46.1 6.3 46.3"
wait $pid
