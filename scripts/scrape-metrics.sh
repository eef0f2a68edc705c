#!/usr/bin/env bash
# Has a real Prometheus server (Debian `prometheus`) scrape varnu-search's
# metrics endpoint on loopback, then asks Prometheus for what it stored:
#   1. builds the service, the index builder and the client (build/),
#   2. makes the sample index and a 2,000-station overlay in a temporary
#      directory,
#   3. starts varnu-search on 127.0.0.1 with --metrics-listen, and Prometheus
#      scraping it every second,
#   4. makes a few calls with the project's client,
#   5. waits until Prometheus reports the target up and the calls counted, and
#      prints the series it holds.
# Exits 0 when Prometheus saw the calls; everything started is stopped at exit.
# VARNU_BUILD_DIR chooses the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v prometheus >/dev/null || { echo "prometheus not installed (scripts/install-deps.sh)" >&2; exit 1; }
source scripts/service-scratch.sh

# Three free loopback ports.
read -r grpc_port metrics_port prom_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

"$builder" --with-index data/sample/documents.jsonl "$work/index" >/dev/null
python3 scripts/gen-overlay.py 2000 1 -o "$work/chargers.json"

NO_COLOR=1 "$service" --search-manifest "$work/index/core-search-manifest.json" \
  --charger-overlay "$work/chargers.json" --listen "127.0.0.1:$grpc_port" \
  --metrics-listen "127.0.0.1:$metrics_port" >"$work/service.log" 2>&1 &
pids+=($!)

cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: varnu-search
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

for _ in $(seq 1 100); do
  "$client" --addr "127.0.0.1:$grpc_port" box 0 0 0 0 >/dev/null 2>&1 && break
  sleep 0.1
done
"$client" --addr "127.0.0.1:$grpc_port" search "Bahnhofstrasse Zürich" --limit 3 >/dev/null
"$client" --addr "127.0.0.1:$grpc_port" search bahnhofstrasse --near 47.3705,8.5215,200 >/dev/null
"$client" --addr "127.0.0.1:$grpc_port" box 8.4 47.3 8.6 47.4 --max 5 >/dev/null

# Prometheus's answer to an instant query, as JSON.
query() {
  curl -fsS --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1"
}
# The first sample's value of a query, or nothing.
value() {
  query "$1" 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")'
}

ok=0
for _ in $(seq 1 60); do
  up=$(value 'up{job="varnu-search"}' || true)
  calls=$(value 'sum(varnu_search_grpc_calls_total{grpc_method="SearchLocations",grpc_code="OK"})' || true)
  if [[ $up == 1 && $calls == 2 ]]; then ok=1; break; fi
  sleep 1
done
if ((!ok)); then
  echo "Prometheus did not see the calls (up=${up:-} calls=${calls:-})" >&2
  tail -n 20 "$work/prometheus.log" >&2
  exit 1
fi
echo "Prometheus scraped 127.0.0.1:$metrics_port: target up, 2 searches counted"
cat >"$work/show.py" <<'PY'
import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    m = r["metric"]
    name = m.pop("__name__")
    m.pop("job", None)
    m.pop("instance", None)
    labels = ",".join('%s="%s"' % kv for kv in sorted(m.items()))
    print("  %s{%s} %s" % (name, labels, r["value"][1]))
PY
query '{job="varnu-search",__name__=~"varnu_search_.*",__name__!~".*_bucket"}' | python3 "$work/show.py" | sort | head -n 40
