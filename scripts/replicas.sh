#!/usr/bin/env bash
# Several varnu-search replicas behind nginx (Debian `nginx`, gRPC proxying
# with grpc_pass) on loopback, and one of them drained while calls go on:
#   1. builds the service, the index builder and the client (build/),
#   2. makes the sample index and a 2,000-station overlay in a temporary
#      directory,
#   3. starts REPLICAS replicas (default 3) on free 127.0.0.1 ports, each with
#      --drain-timeout 10s and a metrics endpoint,
#   4. starts nginx on a free 127.0.0.1 port with the replicas as one upstream
#      (passive health checks: a replica that refuses or fails a call is taken
#      out for 5 s, and the call is retried on the next),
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

# 2 * REPLICAS + 1 free loopback ports.
read -r -a ports < <(python3 - "$((2 * replicas + 1))" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)
lb_port=${ports[$((2 * replicas))]}

"$builder" --with-index data/sample/documents.jsonl "$work/index" >/dev/null
python3 scripts/gen-overlay.py 2000 1 -o "$work/chargers.json"

upstream=""
replica_pids=()
for ((i = 0; i < replicas; i++)); do
  grpc_port=${ports[$((2 * i))]}
  metrics_port=${ports[$((2 * i + 1))]}
  NO_COLOR=1 "$service" --search-manifest "$work/index/core-search-manifest.json" \
    --charger-overlay "$work/chargers.json" --listen "127.0.0.1:$grpc_port" \
    --metrics-listen "127.0.0.1:$metrics_port" --drain-timeout 10s \
    >"$work/replica-$i.log" 2>&1 &
  pids+=($!)
  replica_pids+=($!)
  upstream+="    server 127.0.0.1:$grpc_port max_fails=1 fail_timeout=5s;"$'\n'
done
for ((i = 0; i < replicas; i++)); do
  for _ in $(seq 1 100); do
    "$client" --addr "127.0.0.1:${ports[$((2 * i))]}" box 0 0 0 0 >/dev/null 2>&1 && break
    sleep 0.1
  done
done

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream varnu_search {
$upstream    keepalive 16;
  }
  server {
    listen 127.0.0.1:$lb_port http2;
    location /varnu_search.VarnuSearchService/ {
      grpc_pass grpc://varnu_search;
      # A replica that refuses the connection, resets it or answers
      # UNAVAILABLE (a stream its GOAWAY did not take): the call goes to the
      # next replica.
      grpc_next_upstream error timeout http_502 non_idempotent;
      grpc_next_upstream_tries $replicas;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 1 100); do
  "$client" --addr "127.0.0.1:$lb_port" box 0 0 0 0 >/dev/null 2>&1 && break
  sleep 0.1
done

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
  metrics_port=${ports[$((2 * i + 1))]}
  if ((i == 0)); then
    echo "replica 0: drained, exit status $drained_status; its log ends:"
    tail -n 2 "$work/replica-0.log" | sed 's/^/    /'
    continue
  fi
  answered=$(curl -fsS "http://127.0.0.1:$metrics_port/metrics" |
    awk '/^varnu_search_grpc_calls_total\{/ { n += $NF } END { print n + 0 }')
  echo "replica $i: $answered calls answered"
done
echo "failed calls: $failed of $calls"
((failed == 0 && drained_status == 0))
