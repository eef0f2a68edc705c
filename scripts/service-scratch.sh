# Sourced by the scripts that run the service beside other servers
# (scripts/replicas.sh, scripts/scrape-metrics.sh, ...): builds the service,
# the index builder and the client (and the targets of $VARNU_EXTRA_TARGETS)
# into ${VARNU_BUILD_DIR:-build} (unless VARNU_NO_BUILD is 1), names them
# $service, $builder and $client, and makes the temporary folder $work and
# the list $pids of scripts/scratch-work.sh.

build=${VARNU_BUILD_DIR:-build}
if [[ ${VARNU_NO_BUILD:-} != 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target varnu-search varnu-index-build varnu-search-client \
    ${VARNU_EXTRA_TARGETS:-} >/dev/null
fi

service=$build/tools/varnu-search/varnu-search
builder=$build/tools/varnu-index-build/varnu-index-build
client=$build/tools/varnu-search-client/varnu-search-client

source scripts/scratch-work.sh
