-- A non-streamed chat completion for wrk; BENCH_KEY and BENCH_MODEL come from
-- the environment.
local key = os.getenv("BENCH_KEY") or ""
local model = os.getenv("BENCH_MODEL") or "bench"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
if key ~= "" then wrk.headers["Authorization"] = "Bearer " .. key end
wrk.body = '{"model":"' .. model .. '","messages":[{"role":"user","content":"Benchmark prompt of a modest size."}],"max_tokens":64}'
