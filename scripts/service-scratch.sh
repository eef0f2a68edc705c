# Sourced by the scripts that run the service beside other servers
# (scripts/replicas.sh, scripts/scrape-metrics.sh): builds the service, the
# index builder and the client into ${VARNU_BUILD_DIR:-build}, names them
# $service, $builder and $client, and makes a temporary folder $work; the
# processes whose ids are added to $pids are stopped, and $work removed, when
# the script exits.

build=${VARNU_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target varnu-search varnu-index-build varnu-search-client >/dev/null

service=$build/tools/varnu-search/varnu-search
builder=$build/tools/varnu-index-build/varnu-index-build
client=$build/tools/varnu-search-client/varnu-search-client

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
