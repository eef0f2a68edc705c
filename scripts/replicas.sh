#!/usr/bin/env bash
# Several varnu-search replicas behind nginx (Debian `nginx`, gRPC proxying
# with grpc_pass) on loopback, and one of them drained while calls go on:
#   1. builds the service, the index builder and the client (build/),
#   2. makes the sample index and a 2,000-station overlay in a temporary
#      directory,
#   3. starts REPLICAS replicas (default 3) on free 127.0.0.1 ports, each with
#      --drain-timeout 10s and a metrics endpoint,
#   4. starts nginx on a free 127.0.0.1 port with the configuration of
#      deploy/nginx/ and the replicas as its upstream (passive health checks:
#      a replica that refuses or fails a call is taken out for 5 s, and the
#      call is retried on the next),
#   5. makes CALLS calls (default 300) through nginx with the project's client,
#      sends SIGTERM to the first replica a third of the way through, and
#      counts the calls that failed,
#   6. prints each replica's call count from its metrics.
# Exits 0 iff no call failed and the drained replica exited 0. Everything
# started is stopped at exit.
#   scripts/replicas.sh [REPLICAS] [CALLS]
# VARNU_BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
replicas=${1:-3}
calls=${2:-300}

command -v nginx >/dev/null || { echo "nginx not installed (scripts/install-deps.sh)" >&2; exit 1; }
source scripts/service-scratch.sh
source scripts/replica-set.sh

"$builder" --with-index data/sample/documents.jsonl "$work/index" >/dev/null
python3 scripts/gen-overlay.py 2000 1 -o "$work/chargers.json"

for ((i = 0; i < replicas; i++)); do
  start_replica "$i" "$work/index/core-search-manifest.json" "$work/chargers.json" --drain-timeout 10s
done
free_ports 1
lb_port=${ports[0]}
start_nginx "$lb_port" $(seq 0 $((replicas - 1)))
replica_pids=("${replica_pid[@]}")

echo "== $replicas replicas behind nginx on 127.0.0.1:$lb_port; $calls calls, replica 0 drained after $((calls / 3))"
failed=0
for ((n = 0; n < calls; n++)); do
  if ((n == calls / 3)); then kill -TERM "${replica_pids[0]}"; fi
  if ((n % 2)); then
    "$client" --addr "127.0.0.1:$lb_port" search "Bahnhofstrasse Zürich" --limit 3 >/dev/null 2>&1 || failed=$((failed + 1))
  else
    "$client" --addr "127.0.0.1:$lb_port" box 8.4 47.3 8.6 47.4 --max 5 >/dev/null 2>&1 || failed=$((failed + 1))
  fi
done

drained_status=0
wait "${replica_pids[0]}" || drained_status=$?
for ((i = 0; i < replicas; i++)); do
  if ((i == 0)); then
    echo "replica 0: drained, exit status $drained_status; its log ends:"
    tail -n 2 "$work/replica-0.log" | sed 's/^/    /'
    continue
  fi
  answered=$(replica_calls "$i")
  echo "replica $i: $answered calls answered"
done
echo "failed calls: $failed of $calls"
((failed == 0 && drained_status == 0))
