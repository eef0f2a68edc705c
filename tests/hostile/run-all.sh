#!/usr/bin/env bash
# The hostile-client checks at full size, against a service with a
# 1,000,000-station overlay and the default limits: the HPACK bomb, 1,000
# partial 4 MiB messages (20 connections x 50 streams), a client that never
# reads (50,000 requests), 2,000 idle, silent and stalled connections, 16
# reflection streams that never read, then
# bench/load.sh (100 x 100 and 1,000 x 10 box queries with fresh clients
# beside them). Prints one RESULT line per attack. Several minutes; loopback
# only. The overlay is made once under ${VARNU_BENCH_DIR:-/tmp/varnu-bench}.
#
#   tests/hostile/run-all.sh [--stations N]
set -euo pipefail
cd "$(dirname "$0")"
stations=1000000
[[ ${1:-} == --stations ]] && stations=$2
export VARNU_HOSTILE_DIR=${VARNU_BENCH_DIR:-/tmp/varnu-bench}/hostile
export VARNU_HOSTILE_STATIONS=$stations
export VARNU_HOSTILE_SETTLE=30
py=/usr/bin/python3
$py header_bomb.py --streams 100
$py partial_messages.py --connections 20 --streams 50 \
  --connection-memory 64M --process-memory 512M
$py no_read.py --requests 50000 --connection-memory 64MiB --budget-mib 64 --idle-timeout 10s
$py idle_connections.py --count 660
$py stream_no_read.py --streams 16
../../bench/load.sh --stations "$stations"
