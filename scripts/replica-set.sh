# Sourced by the scripts that run replicas of the service behind nginx with
# the configuration of deploy/nginx/ (scripts/replicas.sh, scripts/scale-out.sh,
# tests/replicas/replica_loss.sh). Needs $service, $work and the list $pids of
# scripts/scratch-work.sh.
#
#   free_ports N          sets the array $ports to N loopback ports free a moment ago
#   start_replica I MANIFEST OVERLAY [OPTION...]
#                         starts replica I on a free port with metrics; sets
#                         replica_pid[I], replica_port[I], replica_metrics[I]
#                         and waits until it answers the health check
#   start_nginx PORT I...  starts nginx on 127.0.0.1:PORT with deploy/nginx/ and
#                         the replicas I... as its upstream, waits until it
#                         answers through a replica; its folder is $work/nginx
#                         (NGINX_WORKERS worker processes, default 1; its
#                         access log has the gRPC status of every call)
#   stop_nginx            stops it
#   nginx_failed_calls    the calls in nginx's access log that were answered
#                         with another gRPC status than 0
#   replica_calls I       the calls of VarnuSearchService replica I answered,
#                         from its metrics

replica_pid=()
replica_port=()
replica_metrics=()
nginx_pid=""

free_ports() {
  read -r -a ports < <(python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)
}

# Waits until the gRPC health check at $1 answers SERVING (at most 30 s).
wait_serving() {
  for _ in $(seq 1 300); do
    if curl -s --http2-prior-knowledge -o /dev/null -H 'content-type: application/grpc' \
      -H 'te: trailers' --data-binary @<(printf '\0\0\0\0\0') \
      "http://$1/grpc.health.v1.Health/Check" --max-time 1 -w '%{http_code}' 2>/dev/null |
      grep -q 200; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing serving at $1" >&2
  return 1
}

start_replica() {
  local i=$1 manifest=$2 overlay=$3
  shift 3
  free_ports 2
  replica_port[i]=${ports[0]}
  replica_metrics[i]=${ports[1]}
  NO_COLOR=1 "$service" --search-manifest "$manifest" --charger-overlay "$overlay" \
    --listen "127.0.0.1:${replica_port[i]}" --metrics-listen "127.0.0.1:${replica_metrics[i]}" \
    "$@" >"$work/replica-$i.log" 2>&1 &
  replica_pid[i]=$!
  pids+=($!)
  wait_serving "127.0.0.1:${replica_port[i]}"
}

start_nginx() {
  local port=$1 i
  shift
  command -v nginx >/dev/null || { echo "nginx not installed (scripts/install-deps.sh)" >&2; return 1; }
  rm -rf "$work/nginx"
  mkdir -p "$work/nginx"
  cp -r deploy/nginx/. "$work/nginx/"
  : >"$work/nginx/varnu-search/replicas.conf"
  for i in "$@"; do
    echo "server 127.0.0.1:${replica_port[i]} max_fails=1 fail_timeout=5s;" >>"$work/nginx/varnu-search/replicas.conf"
  done
  sed -i "s/^\( *listen \)50053 http2;/\1127.0.0.1:$port http2;/" "$work/nginx/conf.d/varnu-search.conf"
  grep -q "listen 127.0.0.1:$port http2;" "$work/nginx/conf.d/varnu-search.conf" ||
    { echo "deploy/nginx/conf.d/varnu-search.conf: no 'listen 50053 http2;' line" >&2; return 1; }
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-1};
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  # The gRPC status of each call: a header of a trailers-only answer (as
  # nginx's own UNAVAILABLE), else a trailer.
  log_format grpc '\$status \$sent_http_grpc_status \$sent_trailer_grpc_status \$request_completion \$upstream_addr \$request_uri';
  access_log $work/nginx/access.log grpc;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include conf.d/varnu-search.conf;
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=($!)
  wait_serving "127.0.0.1:$port"
}

stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

nginx_failed_calls() {
  # Calls the client left before their end (h2load at the end of its run:
  # 499 before the answer's head, no completion after it) are not counted.
  awk '$1 != 499 && ($2 != "-" || $3 != "-" || $4 == "OK") { code = $2 != "-" ? $2 : $3; if (code != "0") n++ }
    END { print n + 0 }' "$work/nginx/access.log"
}

replica_calls() {
  curl -fsS "http://127.0.0.1:${replica_metrics[$1]}/metrics" |
    awk '/^varnu_search_grpc_calls_total\{.*grpc_service="varnu_search.VarnuSearchService"/ { n += $NF }
      END { print n + 0 }'
}
