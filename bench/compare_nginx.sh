#!/usr/bin/env bash
# The gateway beside a plain nginx reverse-proxy hop, in one run, against the
# same mock backend: a non-streamed chat completion under wrk at 1, 16 and 64
# kept-alive connections (straight to the backend, through nginx, through the
# gateway), the CPU time and context switches the server under test spends per
# request, the time to a stream's first token, and the memory each open stream
# holds. Prints one table; see bench/README.md for what each figure means.
#
# Placement on a 2-core machine: the server under test (nginx, then the
# gateway; one after the other, never both at once) on core SERVER_CPU, wrk and
# the other clients on LOAD_CPU, the mock backend on MOCK_CPU (with the load
# by default, so SERVER_CPU holds the hop alone).
#
# Settings (environment):
#   DURATION=10s    each wrk run            CONNS="1 16 64"   connection counts
#   TTFT_N=30       streamed requests per first-token median
#   STREAMS=200     streams held open at once for the memory figure
#   STREAM_MODEL    model name the mock reads as a slow stream (15 s by default)
#   SERVER_CPU=0 LOAD_CPU=1 MOCK_CPU=1
#   NGINX_PORT=18592 GATEWAY_PORT=18591
#   BIN=build-bench/bin   NGINX=/usr/sbin/nginx
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${BIN:-build-bench/bin}
nginx_bin=${NGINX:-/usr/sbin/nginx}
duration=${DURATION:-10s}
conns=${CONNS:-"1 16 64"}
ttft_n=${TTFT_N:-30}
streams=${STREAMS:-200}
stream_model=${STREAM_MODEL:-"mock?pieces=150&piece_delay_ms=100"}
server_cpu=${SERVER_CPU:-0}
load_cpu=${LOAD_CPU:-1}
mock_cpu=${MOCK_CPU:-1}
nginx_port=${NGINX_PORT:-18592}
gateway_port=${GATEWAY_PORT:-18591}

die() {
  echo "compare_nginx: $*" >&2
  exit 1
}

# --- checks before anything starts -------------------------------------------

for tool in wrk taskset perl curl awk; do
  command -v "$tool" >/dev/null || die "$tool not found (make bench installs it)"
done
[ -x "$nginx_bin" ] || die "$nginx_bin not found (make bench installs nginx)"
for b in orvane-gateway orvane-mock-backend orvane-keys; do
  [ -x "$bin/$b" ] || die "$bin/$b not found: build it first (make bench)"
done
taskset -c "$server_cpu,$load_cpu,$mock_cpu" true 2>/dev/null ||
  die "cannot pin to cores $server_cpu, $load_cpu and $mock_cpu (this machine has $(nproc))"
case $duration in
  *[0-9]s) wrk_seconds=${duration%s} ;;
  *[0-9]m) wrk_seconds=$(( ${duration%m} * 60 )) ;;
  *[0-9]) wrk_seconds=$duration; duration="${duration}s" ;;
  *) die "DURATION must look like 10s or 2m, not $duration" ;;
esac
[[ $wrk_seconds =~ ^[0-9]+$ ]] && [ "$wrk_seconds" -gt 0 ] || die "DURATION must be a positive whole number of seconds or minutes"

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$nginx_port" "$gateway_port"; do
  ! port_taken "$p" || die "port $p is in use; choose another with NGINX_PORT or GATEWAY_PORT"
done

ulimit -n 65536 2>/dev/null || ulimit -n 16384 2>/dev/null || true
clk_tck=$(getconf CLK_TCK)
work=$(mktemp -d)

# --- processes: everything started is stopped on exit ------------------------

pids=()
sampler_pid=""

stop_pid() {  # pid: TERM, up to 15 s for draining, then KILL
  local pid=$1
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM HUP PIPE
  [ -n "$sampler_pid" ] && stop_pid "$sampler_pid"
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

wait_up() {  # url, pid: up to 10 s
  for _ in $(seq 1 200); do
    curl -fs -m 1 "$1" >/dev/null 2>&1 && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# --- figures of a running process -------------------------------------------

cpu_ticks() {  # utime + stime of the whole process, all threads (living and ended)
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# "tid switches" for each thread: voluntary + nonvoluntary so far.
# (A thread's own status names it on its "Pid:" line; cat skips a thread that
# ended since the directory was listed.)
ctx_sample() {
  cat "/proc/$1"/task/*/status 2>/dev/null |
    awk '/^Pid:/ { t = $2 } /^(voluntary|nonvoluntary)_ctxt_switches:/ { n[t] += $2 }
         END { for (t in n) print t, n[t] }'
}

# Context switches are counted per thread and vanish with a thread that ends,
# so the threads are sampled every half second while the load runs; each
# thread contributes its last seen count minus its count before the load.
start_sampler() {  # pid, file
  : > "$2"
  : > "$work/sampling"
  ( for _ in $(seq 1 $(( 2 * wrk_seconds + 120 ))); do
      [ -e "$work/sampling" ] || break
      ctx_sample "$1" >> "$2"
      sleep 0.5
    done ) &
  sampler_pid=$!
}
stop_sampler() {  # pid, file
  rm -f "$work/sampling"
  for _ in $(seq 1 50); do
    kill -0 "$sampler_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$sampler_pid"
  sampler_pid=""
  ctx_sample "$1" >> "$2"
}
ctx_delta() {  # before file, samples file
  awk 'NR == FNR { before[$1] = $2; next }
       { if (!($1 in last) || $2 > last[$1]) last[$1] = $2 }
       END { for (t in last) d += last[t] - before[t]; print d + 0 }' "$1" "$2"
}

# --- results -----------------------------------------------------------------

declare -A R  # R[target,key]

calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
# a / b, or "-" when either is missing or not above zero (an added latency
# lost in the noise has no meaningful ratio).
ratio() {
  if [[ $1 == - || $2 == - ]] || awk "BEGIN { exit !($1 <= 0 || $2 <= 0) }"; then echo -; return; fi
  calc "$1 / $2" 2
}
diffms() {
  if [[ $1 == - || $2 == - ]]; then echo -; else calc "$1 - $2" 3; fi
}

# wrk's report to "requests rps p50_ms p99_ms errors".
wrk_parse() {
  awk 'function ms(v) {
         if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0
         if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v + 0 }
       / requests in / { req = $1 }
       /^Requests\/sec:/ { rps = $2 }
       /^ +50%/ { p50 = ms($2) }
       /^ +99%/ { p99 = ms($2) }
       /Non-2xx or 3xx responses:/ { err += $NF }
       /Socket errors:/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
       END { printf "%d %.0f %.3f %.3f %d\n", req, rps, p50, p99, err }'
}

# One wrk run against a target, with the server process's figures around it.
load() {  # target, pid, port, key, model, connections
  local target=$1 pid=$2 port=$3 key=$4 model=$5 c=$6 t0 m0 th0 out req rps p50 p99 errs
  ctx_sample "$pid" > "$work/ctx-before"
  t0=$(cpu_ticks "$pid")
  m0=$(cpu_ticks "$mock_pid")
  th0=$(threads "$pid")
  start_sampler "$pid" "$work/ctx-samples"
  out=$(BENCH_KEY="$key" BENCH_MODEL="$model" timeout $(( wrk_seconds + 30 )) \
    taskset -c "$load_cpu" wrk -t1 -c"$c" -d"$duration" --latency -s bench/post.lua \
    "http://127.0.0.1:$port/v1/chat/completions") || die "wrk against $target failed: $out"
  stop_sampler "$pid" "$work/ctx-samples"
  local ticks=$(( $(cpu_ticks "$pid") - t0 )) mock_ticks=$(( $(cpu_ticks "$mock_pid") - m0 ))
  local switches
  switches=$(ctx_delta "$work/ctx-before" "$work/ctx-samples")
  read -r req rps p50 p99 errs <<< "$(wrk_parse <<< "$out")"
  [ "$req" -gt 0 ] || die "wrk against $target completed no request: $out"
  R[$target,rps,$c]=$rps
  R[$target,p50,$c]=$p50
  R[$target,p99,$c]=$p99
  R[$target,errors,$c]=$errs
  R[$target,cpu_us,$c]=$(calc "1e6 * $ticks / $clk_tck / $req" 1)
  R[$target,mock_cpu_us,$c]=$(calc "1e6 * $mock_ticks / $clk_tck / $req" 1)
  R[$target,ctx,$c]=$(calc "$switches / $req" 2)
  R[$target,threads,$c]="$th0->$(threads "$pid")"
  printf "  %-7s c=%-3s %8s req/s  p50 %8s ms  p99 %8s ms  errors %s\n" "$target" "$c" "$rps" "$p50" "$p99" "$errs" >&2
}

first_token() {  # target, port, key, model
  local out
  out=$(timeout 300 taskset -c "$load_cpu" perl bench/first_token.pl "$2" "$4" "$3" "$ttft_n") ||
    die "first-token client against $1 failed"
  local bytes token ok
  read -r bytes token ok <<< "$out"
  [ "$ok" -gt 0 ] || die "no stream through $1 delivered a token"
  R[$1,ttfb]=$bytes
  R[$1,ttft]=$token
  R[$1,ttft_ok]=$ok
  printf "  %-7s stream first byte %s ms, first token %s ms (median of %s)\n" "$1" "${R[$1,ttfb]}" "${R[$1,ttft]}" "${R[$1,ttft_ok]}" >&2
}

# Memory with STREAMS slow streams open at once, then after they ended.
open_streams() {  # target, pid, port, key, model
  local target=$1 pid=$2 out="$work/streams.out" spid rss
  R[$target,rss_before]=$(rss_kb "$pid")
  : > "$out"
  timeout 120 taskset -c "$load_cpu" perl bench/open_streams.pl "$3" "$5" "$4" "$streams" 90 > "$out" 2> "$work/streams.err" &
  spid=$!
  for _ in $(seq 1 300); do
    grep -q '^open ' "$out" 2>/dev/null && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^open ' "$out" || { stop_pid "$spid"; die "streams through $target never opened: $(cat "$work/streams.err")"; }
  sleep 1
  R[$target,rss_open]=0
  for _ in 1 2 3; do
    rss=$(rss_kb "$pid")
    [ "$rss" -gt "${R[$target,rss_open]}" ] && R[$target,rss_open]=$rss
    sleep 0.5
  done
  R[$target,threads_open]=$(threads "$pid")
  wait "$spid" || die "the stream client against $target failed or ran out of time: $(cat "$work/streams.err")"
  R[$target,streams_open]=$(awk '/^open / { print $2 }' "$out")
  R[$target,streams_done]=$(awk '/^done / { print $2 }' "$out")
  R[$target,kb_stream]=$(calc "(${R[$target,rss_open]} - ${R[$target,rss_before]}) / $streams" 1)
  printf "  %-7s %s streams open (%s finished): RSS %s -> %s KB\n" "$target" "${R[$target,streams_open]}" \
    "${R[$target,streams_done]}" "${R[$target,rss_before]}" "${R[$target,rss_open]}" >&2
}

# Everything measured about one target; "direct" has no memory figures. The
# streams come first, on a server that has served one stream only, so what
# they cost does not depend on threads or buffers an earlier load left behind.
measure() {  # target, pid, port, key, model, stream model
  local c
  if [ "$1" != direct ]; then
    # One finished stream first, so that what a server sets up once, on its
    # first request (a random generator, a connection cache), is not counted
    # as the memory of the streams.
    timeout 60 taskset -c "$load_cpu" perl bench/first_token.pl "$3" "$5" "$4" 1 >/dev/null ||
      die "warm-up stream against $1 failed"
    R[$1,rss_start]=$(rss_kb "$2")
    open_streams "$1" "$2" "$3" "$4" "$6"
  fi
  for c in $conns; do load "$1" "$2" "$3" "$4" "$5" "$c"; done
  first_token "$1" "$3" "$4" "$5"
  if [ "$1" != direct ]; then
    # Long enough for the gateway's housekeeping to have run once: idle
    # backend handles are let go after two to four seconds, and free memory
    # goes back to the system every five.
    sleep 11
    R[$1,rss_after]=$(rss_kb "$2")
    R[$1,threads_end]=$(threads "$2")
    printf "  %-7s RSS at start %s KB, after all load %s KB\n" "$1" "${R[$1,rss_start]}" "${R[$1,rss_after]}" >&2
  fi
}

# --- the mock backend ------------------------------------------------------

: > "$work/mock.log"  # read below before the child may have opened it
taskset -c "$mock_cpu" "$bin/orvane-mock-backend" --port 0 > "$work/mock.log" 2>&1 &
mock_pid=$!
pids+=("$mock_pid")
mock_port=""
for _ in $(seq 1 100); do
  mock_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/mock.log")
  [ -n "$mock_port" ] && break
  kill -0 "$mock_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$mock_port" ] && wait_up "http://127.0.0.1:$mock_port/health" "$mock_pid" ||
  die "mock backend did not start: $(cat "$work/mock.log")"

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "compare_nginx: mock backend on port $mock_port; each wrk run $duration; load average $load_start" >&2
echo "  warm-up (not reported)" >&2
BENCH_KEY="" BENCH_MODEL=mock timeout 60 taskset -c "$load_cpu" wrk -t1 -c16 -d2s -s bench/post.lua \
  "http://127.0.0.1:$mock_port/v1/chat/completions" > /dev/null
measure direct "$mock_pid" "$mock_port" "" mock

# --- nginx -------------------------------------------------------------------

mkdir -p "$work/nginx"
sed -e "s|@WORK@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" -e "s|@BACKEND_PORT@|$mock_port|g" \
  bench/nginx.conf.in > "$work/nginx/nginx.conf"
taskset -c "$server_cpu" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  > "$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_up "http://127.0.0.1:$nginx_port/health" "$nginx_pid" ||
  die "nginx did not start: $(cat "$work/nginx/stdout.log" "$work/nginx/error.log" 2>/dev/null)"
measure nginx "$nginx_pid" "$nginx_port" "" mock "$stream_model"
stop_pid "$nginx_pid"

# --- the gateway ---------------------------------------------------------------

# log_level error: the per-request "http request" line is written at info.
mkdir -p "$work/gateway"
cat > "$work/gateway/gw.yaml" <<YAML
server: {host: "127.0.0.1", port: $gateway_port}
scheduler: {max_running_tasks: $(( streams + 256 )), max_queued_tasks: 10000}
observability: {log_level: "error"}
models:
  bench: {provider: "vllm", actual_model: "mock", endpoint: "http://127.0.0.1:$mock_port", context_window: 8192, max_output_tokens: 256}
  slow: {provider: "vllm", actual_model: "$stream_model", endpoint: "http://127.0.0.1:$mock_port", context_window: 8192, max_output_tokens: 256}
storage: {session_db: "sqlite://$work/gateway/data/sessions.db"}
YAML
key=$("$bin/orvane-keys" create --config "$work/gateway/gw.yaml" --app bench --tenant bench --name bench) ||
  die "orvane-keys could not create a key"
taskset -c "$server_cpu" "$bin/orvane-gateway" -config "$work/gateway/gw.yaml" > "$work/gateway/gateway.log" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
wait_up "http://127.0.0.1:$gateway_port/health" "$gateway_pid" ||
  die "the gateway did not start: $(tail -n 20 "$work/gateway/gateway.log")"
measure orvane "$gateway_pid" "$gateway_port" "$key" bench slow
stop_pid "$gateway_pid"

# --- the table -----------------------------------------------------------------

row() {  # label, direct, nginx, orvane, orvane/nginx
  printf "%-40s %12s %12s %12s %13s\n" "$@"
}
v() { echo "${R[$1]:--}"; }

echo
echo "orvane vs nginx, one hop to the same mock backend ($(nproc) cores; server on core $server_cpu, load on core $load_cpu, mock on core $mock_cpu; wrk $duration per run)"
echo "load average (1, 5, 15 min) at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
row "" "direct" "nginx" "orvane" "orvane/nginx"
for c in $conns; do
  row "c=$c requests/s" "$(v direct,rps,$c)" "$(v nginx,rps,$c)" "$(v orvane,rps,$c)" \
    "$(ratio "$(v orvane,rps,$c)" "$(v nginx,rps,$c)")"
  for q in p50 p99; do
    row "c=$c $q latency ms" "$(v direct,$q,$c)" "$(v nginx,$q,$c)" "$(v orvane,$q,$c)" \
      "$(ratio "$(v orvane,$q,$c)" "$(v nginx,$q,$c)")"
    an=$(diffms "$(v nginx,$q,$c)" "$(v direct,$q,$c)")
    ao=$(diffms "$(v orvane,$q,$c)" "$(v direct,$q,$c)")
    row "c=$c $q added over direct ms" "-" "$an" "$ao" "$(ratio "$ao" "$an")"
  done
  row "c=$c CPU us/request (server)" "$(v direct,cpu_us,$c)" "$(v nginx,cpu_us,$c)" "$(v orvane,cpu_us,$c)" \
    "$(ratio "$(v orvane,cpu_us,$c)" "$(v nginx,cpu_us,$c)")"
  row "c=$c mock backend CPU us/request" "$(v direct,mock_cpu_us,$c)" "$(v nginx,mock_cpu_us,$c)" \
    "$(v orvane,mock_cpu_us,$c)" "$(ratio "$(v orvane,mock_cpu_us,$c)" "$(v nginx,mock_cpu_us,$c)")"
  row "c=$c context switches/request" "$(v direct,ctx,$c)" "$(v nginx,ctx,$c)" "$(v orvane,ctx,$c)" \
    "$(ratio "$(v orvane,ctx,$c)" "$(v nginx,ctx,$c)")"
  row "c=$c threads before->after" "$(v direct,threads,$c)" "$(v nginx,threads,$c)" "$(v orvane,threads,$c)" "-"
  row "c=$c failed requests" "$(v direct,errors,$c)" "$(v nginx,errors,$c)" "$(v orvane,errors,$c)" "-"
done
row "stream first byte, median ms" "$(v direct,ttfb)" "$(v nginx,ttfb)" "$(v orvane,ttfb)" \
  "$(ratio "$(v orvane,ttfb)" "$(v nginx,ttfb)")"
row "stream first token, median ms" "$(v direct,ttft)" "$(v nginx,ttft)" "$(v orvane,ttft)" \
  "$(ratio "$(v orvane,ttft)" "$(v nginx,ttft)")"
an=$(diffms "$(v nginx,ttft)" "$(v direct,ttft)")
ao=$(diffms "$(v orvane,ttft)" "$(v direct,ttft)")
row "stream first token added over direct ms" "-" "$an" "$ao" "$(ratio "$ao" "$an")"
row "streams open / finished" "-" "$(v nginx,streams_open)/$(v nginx,streams_done)" \
  "$(v orvane,streams_open)/$(v orvane,streams_done)" "-"
row "RSS before $streams streams KB" "-" "$(v nginx,rss_before)" "$(v orvane,rss_before)" \
  "$(ratio "$(v orvane,rss_before)" "$(v nginx,rss_before)")"
row "RSS with $streams streams open KB" "-" "$(v nginx,rss_open)" "$(v orvane,rss_open)" \
  "$(ratio "$(v orvane,rss_open)" "$(v nginx,rss_open)")"
row "memory per open stream KB" "-" "$(v nginx,kb_stream)" "$(v orvane,kb_stream)" \
  "$(ratio "$(v orvane,kb_stream)" "$(v nginx,kb_stream)")"
row "threads with streams open" "-" "$(v nginx,threads_open)" "$(v orvane,threads_open)" "-"
row "RSS at start KB" "-" "$(v nginx,rss_start)" "$(v orvane,rss_start)" \
  "$(ratio "$(v orvane,rss_start)" "$(v nginx,rss_start)")"
row "RSS after all load KB" "-" "$(v nginx,rss_after)" "$(v orvane,rss_after)" \
  "$(ratio "$(v orvane,rss_after)" "$(v nginx,rss_after)")"
row "threads after all load" "-" "$(v nginx,threads_end)" "$(v orvane,threads_end)" "-"
