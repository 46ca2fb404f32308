#!/usr/bin/env bash
# /health under wrk with 1, 64 and 1000 kept-alive connections: the cost of
# the HTTP layer and middleware chain alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
duration=${DURATION:-5s}
start_mock 18501
start_gateway 18580 18501
for c in 1 64 1000; do
  threads=$(( c < 2 ? 1 : 2 ))
  printf "health  c=%-5s " "$c"
  wrk -t"$threads" -c"$c" -d"$duration" --latency "http://127.0.0.1:18580/health" | wrk_summary
done
