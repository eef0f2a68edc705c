#!/usr/bin/env bash
# Three replicas behind nginx with deploy/nginx/, 16 client threads with the
# retry policy of deploy/grpc-client-service-config.json (official gRPC C++
# client, varnu-grpc-load) calling searches and boxes through nginx, and one
# replica lost while they call:
#   kill        SIGKILL of a replica under load,
#   stop-kill   a replica stopped (SIGSTOP) until every client thread waits
#               on it, then SIGKILL: every call it had taken dies with it,
#   drain       SIGTERM of a replica started with --drain-timeout; it must
#               exit 0.
# Each scenario passes iff no call fails; stop-kill also checks from nginx's
# error log that calls were lost at nginx (and so were sent again by the
# clients). All on 127.0.0.1.
#   tests/replicas/replica_loss.sh BUILD_DIR [SCENARIO...]
# Exits 77 (skipped) without nginx.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
shift
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(kill stop-kill drain)
command -v nginx >/dev/null || { echo "SKIPPED: nginx not installed (scripts/install-deps.sh)"; exit 77; }

service=$build/tools/varnu-search/varnu-search
builder=$build/tools/varnu-index-build/varnu-index-build
load=$build/tools/varnu-grpc-load/varnu-grpc-load
source scripts/scratch-work.sh
source scripts/replica-set.sh

"$builder" data/sample/documents.jsonl "$work/index" >/dev/null
python3 scripts/gen-overlay.py 2000 1 -o "$work/chargers.json"
printf '%s\n' "Bahnhofstrasse Zürich" "Rue du Rhône Genève" "Zürich" "Genève gare" >"$work/queries.txt"

failed=0
for scenario in "${scenarios[@]}"; do
  for i in 0 1 2; do
    start_replica "$i" "$work/index/core-search-manifest.json" "$work/chargers.json" --drain-timeout 10s
  done
  free_ports 1
  lb=${ports[0]}
  start_nginx "$lb" 0 1 2
  victim=${replica_pid[1]}

  "$load" --target "127.0.0.1:$lb" --threads 16 --seconds 8 --mix exact:1,box:1 \
    --queries "$work/queries.txt" --service-config deploy/grpc-client-service-config.json \
    >"$work/load.out" 2>"$work/load.err" &
  load_pid=$!
  sleep 3
  before=$(replica_calls 1)
  case $scenario in
    kill) kill -KILL "$victim" ;;
    stop-kill)
      kill -STOP "$victim"
      sleep 1
      kill -KILL "$victim"
      ;;
    drain) kill -TERM "$victim" ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
  victim_status=0
  wait "$victim" 2>/dev/null || victim_status=$?
  load_status=0
  wait "$load_pid" || load_status=$?
  # Calls written to replica 1 that it never answered: nginx cannot send
  # them again, the clients do.
  lost_at_nginx=$(grep "while reading response header from upstream" "$work/nginx/error.log" |
    grep -c "upstream: \"grpc://127.0.0.1:${replica_port[1]}" || true)
  echo "== $scenario: replica 1 had answered $before calls; $lost_at_nginx calls in flight on it were lost" \
    "at nginx and sent again by the clients"
  cat "$work/load.out"
  ok=1
  ((load_status == 0)) || { ok=0; echo "FAIL: calls failed"; head -n 5 "$work/load.err"; }
  ((before > 0)) || { ok=0; echo "FAIL: the lost replica had answered no call"; }
  if [[ $scenario == stop-kill ]] && ((lost_at_nginx == 0)); then
    ok=0
    echo "FAIL: no call was in flight on the killed replica"
  fi
  if [[ $scenario == drain ]] && ((victim_status != 0)); then
    ok=0
    echo "FAIL: the drained replica exited with status $victim_status"
  fi
  grep -v 'signal process' "$work/nginx/error.log" | sed 's/^/  nginx: /' | head -n 20
  ((ok)) || failed=1

  stop_nginx
  for i in 0 2; do kill "${replica_pid[i]}" 2>/dev/null || true; wait "${replica_pid[i]}" 2>/dev/null || true; done
done
exit $failed
