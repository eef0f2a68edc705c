#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and running
# varnu-search need. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  # toolchain and source checks
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git clang-format clang-tidy
  # libraries
  libasio-dev libnghttp2-dev rapidjson-dev
  # tests, benchmarks and the reference gRPC peer
  libgtest-dev libbenchmark-dev libboost-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libxapian-dev nghttp2-client python3
  # hostile-client checks (tests/hostile/)
  python3-h2
  # the JSON port: its API description and http rules table (generated at
  # build time), the map page's Leaflet, and the page's browser tests
  # (tests/web/)
  python3-protobuf python3-yaml libjs-leaflet chromium chromium-driver python3-selenium
  # promtool for the metrics tests, a Prometheus server and nginx for
  # scripts/replicas.sh and the replica tests, systemd-analyze for the check
  # of deploy/systemd/
  prometheus nginx systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js only serves data scripts; any installed node will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
