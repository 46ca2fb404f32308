#!/usr/bin/env bash
# Runs the client-library tests: starts the mock backend, two gateways in front
# of it (one with room for many requests, one that holds a single running and a
# single queued request), an API key valid on both, then `node --test` on the
# test files here, and stops everything it started, however it ends.
#
# Usage: tests/sdk/run.sh <directory of the built executables>
# The npm packages must be installed first (scripts/sdk-deps.sh).
set -euo pipefail

bin=$(cd "${1:?usage: run.sh <bin-dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -d "$here/node_modules/openai" ]; then
  echo "run.sh: $here/node_modules is missing; run scripts/sdk-deps.sh first" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-sdk-XXXXXX")
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "---- last lines of $(basename "$log")" >&2
      tail -n 40 "$log" >&2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  node -e 'const s = require("net").createServer();
           s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Waits until `url` answers 200, for at most 15 seconds, while process $2 lives.
wait_healthy() {
  local url=$1 pid=$2
  for _ in $(seq 1 150); do
    if curl -fs -o /dev/null --max-time 1 "$url"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run.sh: nothing healthy at $url" >&2
  return 1
}

"$bin/orvane-mock-backend" --port 0 > "$work/mock.out" 2> "$work/mock.log" &
pids+=($!)
mock_port=""
for _ in $(seq 1 100); do
  mock_port=$(sed -n 's/^orvane-mock-backend listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/mock.out")
  [ -n "$mock_port" ] && break
  sleep 0.1
done
if [ -z "$mock_port" ]; then
  echo "run.sh: the mock backend did not start" >&2
  exit 1
fi
mock_url="http://127.0.0.1:$mock_port"

# One logical model: name, provider, the model name the backend receives
# (which carries the mock's switches), and an optional kind.
model() {
  printf '  %s:\n    provider: "%s"\n    actual_model: "%s"\n    endpoint: "%s"\n' "$1" "$2" "$3" "$mock_url"
  printf '    context_window: 8192\n    max_output_tokens: 512\n'
  if [ -n "${4:-}" ]; then printf '    kind: "%s"\n' "$4"; fi
}

# Writes the configuration of a gateway on port $2 with its databases in $1,
# the scheduler section $3, and the models that follow.
gateway_config() {
  local dir=$1 port=$2 scheduler=$3
  mkdir -p "$dir"
  {
    printf 'server:\n  host: "127.0.0.1"\n  port: %s\n' "$port"
    # Keep-alive comments every second, so that a slow first piece shows them
    # within a test's patience.
    printf '  sse_keepalive_seconds: 1\n'
    printf '%s\n' "$scheduler"
    printf 'timeouts:\n  default_queue_ms: 10000\n  default_inference_ms: 30000\n'
    # Many tests make backend calls fail on purpose; none is about the breaker,
    # which must not open and refuse the tests that follow.
    printf 'circuit_breaker:\n  min_requests: 1000000\n'
    printf 'storage:\n  session_db: "sqlite://%s/sessions.db"\n' "$dir"
    printf 'observability:\n  log_level: "info"\n'
    printf 'models:\n'
    cat
  } > "$dir/config.yaml"
}

gw_port=$(free_port)
gateway_config "$work/gw" "$gw_port" $'scheduler:\n  max_running_tasks: 8\n  max_queued_tasks: 100' <<YAML
$(model chat-openai vllm mock)
$(model chat-ollama ollama mock)
$(model embed-openai vllm mock-embed embedding)
$(model embed-ollama ollama mock-embed embedding)
$(model tools-openai vllm "mock?tool_calls=1")
$(model tools-ollama ollama "mock?tool_calls=1")
$(model reasoning-openai vllm "mock?reasoning=think")
$(model reasoning-ollama ollama "mock?reasoning=think")
$(model refused-openai vllm "mock?status=400")
$(model cut-openai vllm "mock?fail_after=2&pieces=4")
$(model cut-ollama ollama "mock?fail_after=2&pieces=4")
$(model error-openai vllm "mock?fail_after=2&pieces=4&fail_mode=error")
$(model error-ollama ollama "mock?fail_after=2&pieces=4&fail_mode=error")
$(model late-openai vllm "mock?first_piece_delay_ms=2500")
$(model late-ollama ollama "mock?first_piece_delay_ms=2500")
YAML

small_port=$(free_port)
gateway_config "$work/gw-small" "$small_port" $'scheduler:\n  max_running_tasks: 1\n  max_queued_tasks: 1' <<YAML
$(model slow-openai vllm "mock?first_byte_delay_ms=1500")
YAML

# The key goes into the first gateway's key database (auth.db beside its
# sessions); the second gateway gets a copy, so one key opens both.
key=$("$bin/orvane-keys" create --db "$work/gw/auth.db" --app sdk --tenant t1 --name sdk)
cp "$work/gw/auth.db" "$work/gw-small/auth.db"

"$bin/orvane-gateway" -config "$work/gw/config.yaml" > "$work/gateway.log" 2>&1 &
gw_pid=$!
pids+=("$gw_pid")
"$bin/orvane-gateway" -config "$work/gw-small/config.yaml" > "$work/gateway-small.log" 2>&1 &
small_pid=$!
pids+=("$small_pid")
# Should this script be killed outright (a test time-out), the watchdog stops
# what it started.
( while kill -0 $$ 2>/dev/null; do sleep 1; done; kill "${pids[@]}" 2>/dev/null ) &
pids+=($!)
wait_healthy "http://127.0.0.1:$gw_port/health" "$gw_pid"
wait_healthy "http://127.0.0.1:$small_port/health" "$small_pid"

cd "$here"
ORVANE_URL="http://127.0.0.1:$gw_port" \
ORVANE_SMALL_URL="http://127.0.0.1:$small_port" \
ORVANE_KEY="$key" \
MOCK_URL="$mock_url" \
  node --test ./*.test.mjs
