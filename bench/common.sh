# Shared by the load scripts: start and stop the mock backend and the gateway
# from a Release build, with a throwaway configuration and key.
bin=${BIN:-build-bench/bin}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null || true

wait_up() {  # url
  for _ in $(seq 1 200); do
    curl -fs "$1" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "not up: $1" >&2
  exit 1
}

start_mock() {  # port, extra args...
  local port=$1; shift
  "$bin/orvane-mock-backend" --port "$port" "$@" > "$work/mock-$port.log" 2>&1 &
  pids+=($!)
  wait_up "http://127.0.0.1:$port/health"
}

start_gateway() {  # port, mock port, max_running
  local port=$1 mock=$2 running=${3:-64}
  cat > "$work/gw.yaml" <<YAML
server: {host: "127.0.0.1", port: $port}
scheduler: {max_running_tasks: $running, max_queued_tasks: 10000}
observability: {log_level: "error"}
models:
  bench: {provider: "vllm", actual_model: "mock", endpoint: "http://127.0.0.1:$mock", context_window: 8192, max_output_tokens: 256}
storage: {session_db: "sqlite://$work/data/sessions.db"}
YAML
  key=$("$bin/orvane-keys" create --config "$work/gw.yaml" --app bench --tenant bench --name bench)
  "$bin/orvane-gateway" -config "$work/gw.yaml" > "$work/gateway.log" 2>&1 &
  pids+=($!)
  wait_up "http://127.0.0.1:$port/health"
}

# wrk's summary reduced to: requests/s, p50, p99.
wrk_summary() {
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {printf "%10s req/s   p50 %8s   p99 %8s\n", rps, p50, p99}'
}
