#!/usr/bin/env bash
# A non-streamed chat completion sent (a) straight to the mock backend and (b)
# through the gateway, with the same load generator, at 1, 16 and 64
# connections; the gateway's added latency is (b) minus (a). Then the time to
# the first byte of a stream, directly and through the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
duration=${DURATION:-5s}
start_mock 18502 --pieces 8
start_gateway 18581 18502 64
for c in 1 16 64; do
  threads=$(( c < 2 ? 1 : 2 ))
  printf "direct  c=%-3s " "$c"
  BENCH_KEY="" BENCH_MODEL=mock wrk -t"$threads" -c"$c" -d"$duration" --latency -s bench/post.lua \
    "http://127.0.0.1:18502/v1/chat/completions" | wrk_summary
  printf "gateway c=%-3s " "$c"
  BENCH_KEY="$key" BENCH_MODEL=bench wrk -t"$threads" -c"$c" -d"$duration" --latency -s bench/post.lua \
    "http://127.0.0.1:18581/v1/chat/completions" | wrk_summary
done

ttfb() {  # url, key, model
  local total=0 n=20
  for _ in $(seq 1 $n); do
    t=$(curl -s -o /dev/null -w '%{time_starttransfer}' -N "$1" \
      ${2:+-H "Authorization: Bearer $2"} -H "Content-Type: application/json" \
      -d "{\"model\":\"$3\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}")
    total=$(echo "$total + $t" | bc -l)
  done
  echo "scale=3; 1000 * $total / $n" | bc -l
}
echo "stream time to first byte, mean of 20 (ms): direct $(ttfb http://127.0.0.1:18502/v1/chat/completions "" mock)" \
     " gateway $(ttfb http://127.0.0.1:18581/v1/chat/completions "$key" bench)"
