#!/usr/bin/env bash
# Server reflection through a real reflection client: grpc-reflection-js on
# @grpc/grpc-js under Node.js, installed with npm into a cache folder outside
# the repository, against the real binary on 127.0.0.1 serving the sample
# data. Exits 77 (skipped) when Node.js or npm is missing or the packages
# cannot be installed.
#
#   tests/reflection_client/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cache=${VARNU_NODE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnu-search/node-reflection}

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "reflection client: node or npm missing: skipped"; exit 77; }
packages=("@grpc/grpc-js@1.14.7" "grpc-reflection-js@0.3.0")
stamp="$cache/.installed-$(echo "${packages[*]}" | tr ' /@' '_._')"
if [[ ! -e $stamp ]]; then
  mkdir -p "$cache"
  if ! (cd "$cache" && npm install --no-audit --no-fund --silent "${packages[@]}"); then
    echo "reflection client: npm install failed: skipped"; exit 77
  fi
  touch "$stamp"
fi

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/varnu-index-build/varnu-index-build" --with-index \
  "$root/data/sample/documents.jsonl" "$work/index" >/dev/null
python3 "$root/scripts/gen-overlay.py" 10 1 -o "$work/chargers.json" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
NO_COLOR=1 "$build/tools/varnu-search/varnu-search" \
  --search-manifest "$work/index/core-search-manifest.json" \
  --charger-overlay "$work/chargers.json" --listen "127.0.0.1:$port" \
  >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 1200); do
  grep -q "varnu-search listening" "$work/service.log" && \
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/service.log"; exit 1; }
  sleep 0.05
done
NODE_PATH="$cache/node_modules" node "$here/reflection_client.js" "127.0.0.1:$port"
