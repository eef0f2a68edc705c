#!/usr/bin/env bash
# Checks deploy/systemd/: the unit passes `systemd-analyze verify` and its
# sandbox scores an exposure of at most 2.0 with `systemd-analyze security`;
# the service runs with the environment file (its paths and addresses put on
# a fixture and loopback) and drains on SIGTERM with exit status 0.
#   tests/deploy/systemd_unit.sh BUILD_DIR
# Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
service=$build/tools/varnu-search/varnu-search
builder=$build/tools/varnu-index-build/varnu-index-build

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze not found (Debian package systemd)"
  exit 77
fi
source scripts/scratch-work.sh

# The unit as installed, with ExecStart on the binary just built.
unit=$work/varnu-search.service
sed "s#^ExecStart=/usr/local/bin/varnu-search\$#ExecStart=$(realpath "$service")#" \
  deploy/systemd/varnu-search.service >"$unit"
grep -q "^ExecStart=$(realpath "$service")\$" "$unit" || { echo "no ExecStart line to check" >&2; exit 1; }

verify_out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$verify_out"; echo "FAIL: systemd-analyze verify" >&2; exit 1; }
if [[ -n $verify_out ]]; then
  echo "$verify_out"
  echo "FAIL: systemd-analyze verify reported the above" >&2
  exit 1
fi
echo "systemd-analyze verify: clean"

security=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1)
echo "$security" | grep '✗' || true
exposure=$(echo "$security" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] || { echo "$security"; echo "FAIL: no exposure level in the output" >&2; exit 1; }
echo "exposure: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { echo "FAIL: exposure $exposure above 2.0" >&2; exit 1; }

# The environment file as the service reads it, with the fixture's paths.
"$builder" data/sample/documents.jsonl "$work/index" >/dev/null
python3 scripts/gen-overlay.py 100 1 -o "$work/chargers.json"
read -r port metrics < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
env_args=()
while IFS= read -r line; do
  [[ $line =~ ^[A-Z_]+= ]] || continue
  case ${line%%=*} in
    VARNU_SEARCH_MANIFEST) line=VARNU_SEARCH_MANIFEST=$work/index/core-search-manifest.json ;;
    VARNU_SEARCH_CHARGER_OVERLAY) line=VARNU_SEARCH_CHARGER_OVERLAY=$work/chargers.json ;;
    VARNU_SEARCH_LISTEN) line=VARNU_SEARCH_LISTEN=127.0.0.1:$port ;;
    VARNU_SEARCH_METRICS_LISTEN) line=VARNU_SEARCH_METRICS_LISTEN=127.0.0.1:$metrics ;;
  esac
  env_args+=("$line")
done <deploy/systemd/varnu-search.env
env -i "${env_args[@]}" "$service" >"$work/service.log" 2>&1 &
pid=$!
pids+=($pid)
for _ in $(seq 1 300); do
  curl -fsS "http://127.0.0.1:$metrics/metrics" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$metrics/metrics" >/dev/null || { cat "$work/service.log"; echo "FAIL: not serving with the environment file" >&2; exit 1; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
grep -q 'Drained' "$work/service.log" && ((status == 0)) ||
  { cat "$work/service.log"; echo "FAIL: no drain on SIGTERM (exit status $status)" >&2; exit 1; }
echo "environment file: served on 127.0.0.1:$port, drained on SIGTERM, exit status 0"
