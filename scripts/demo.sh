#!/usr/bin/env bash
# make demo: the gateway in front of the mock backend, one plain and one
# streamed chat completion with curl, then both stopped.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${BIN:-build/bin}
mock_port=${DEMO_MOCK_PORT:-18401}
gw_port=${DEMO_GATEWAY_PORT:-18480}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/demo.yaml" <<YAML
server:
  host: "127.0.0.1"
  port: $gw_port
models:
  demo-chat:
    provider: "vllm"
    actual_model: "mock-chat"
    endpoint: "http://127.0.0.1:$mock_port"
    context_window: 8192
    max_output_tokens: 512
  demo-ollama:
    provider: "ollama"
    actual_model: "mock-llama"
    endpoint: "http://127.0.0.1:$mock_port"
    context_window: 4096
    max_output_tokens: 256
storage:
  session_db: "sqlite://$work/data/sessions.db"
YAML

echo "== starting the mock backend on 127.0.0.1:$mock_port"
"$bin/orvane-mock-backend" --port "$mock_port" --echo --pieces 5 --piece-delay-ms 150 > "$work/mock.log" 2>&1 &
pids+=($!)

key=$("$bin/orvane-keys" create --config "$work/demo.yaml" --app demo --tenant demo --name "demo key")
echo "== created a demo key: $key"

echo "== starting the gateway on 127.0.0.1:$gw_port"
"$bin/orvane-gateway" -config "$work/demo.yaml" > "$work/gateway.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$gw_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done

echo
echo "== POST /v1/chat/completions (one JSON answer)"
curl -s "http://127.0.0.1:$gw_port/v1/chat/completions" \
  -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
  -d '{"model":"demo-chat","messages":[{"role":"user","content":"Say hello to the demo."}]}'

echo
echo "== POST /v1/chat/completions with \"stream\": true (server-sent events, as they arrive)"
curl -sN "http://127.0.0.1:$gw_port/v1/chat/completions" \
  -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
  -d '{"model":"demo-ollama","stream":true,"messages":[{"role":"user","content":"Stream this sentence back piece by piece."}]}'

echo "== GET /metrics"
curl -s "http://127.0.0.1:$gw_port/metrics"
echo
echo "== the gateway's log lines"
cat "$work/gateway.log"
