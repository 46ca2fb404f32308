// Costs of the backend path: relaying one streamed event as one chunk, a whole
// non-streamed call over a kept-alive connection, and how long an exchange
// takes to give up once its caller's context ends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/adapter/blocking.h"
#include "internal/adapter/ollama.h"
#include "internal/adapter/vllm.h"
#include "internal/platform/event_loop.h"
#include "internal/testutil/stub_backend.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testutil::StubBackend;

constexpr int kEvents = 1000;

std::string vllmBody() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"qwen2-7b",)"
            R"("choices":[{"index":0,"delta":{"content":" token"},"logprobs":null,"finish_reason":null}]})"
            "\n\n";
  }
  body += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1000}})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

std::string ollamaBody() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += R"({"model":"llama3","created_at":"2024-05-01T10:00:00.000000Z","message":{"role":"assistant",)"
            R"("content":" token"},"done":false})"
            "\n";
  }
  body += R"({"model":"llama3","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":9,"eval_count":1000})"
          "\n";
  return body;
}

// Feeds a body held elsewhere to a fresh parser in pieces of at most 16 KiB,
// as the loop's HTTP client hands them over.
template <class MakeParser>
void relay(benchmark::State& state, const std::string& body, MakeParser make) {
  const adapter::ChunkSink emit = [](adapter::StreamPiece piece) {
    benchmark::DoNotOptimize(piece.Content.data());
    return true;
  };
  for (auto _ : state) {
    auto parser = make(std::stop_token(), emit);
    std::string_view rest(body);
    while (!rest.empty()) {
      const std::size_t k = std::min(rest.size(), std::size_t{16384});
      if (!parser->Feed(rest.substr(0, k))) break;
      rest.remove_prefix(k);
    }
    if (!parser->End(platform::Error()).Done) state.SkipWithError("stream did not end");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// Decoding one backend event into one chunk (items = events).
void BM_VLLMRelayPerChunk(benchmark::State& state) {
  relay(state, vllmBody(), [](std::stop_token cancel, adapter::ChunkSink emit) {
    return adapter::NewVLLMStreamParser(std::move(cancel), std::move(emit));
  });
}
void BM_OllamaRelayPerChunk(benchmark::State& state) { relay(state, ollamaBody(), adapter::NewOllamaStreamParser); }
BENCHMARK(BM_VLLMRelayPerChunk);
BENCHMARK(BM_OllamaRelayPerChunk);

adapter::ChatRequest smallRequest() {
  api::Message msg;
  msg.Role = "user";
  msg.Content = api::JsonValue::String("Say hello.");
  adapter::ChatRequest req;
  req.RequestID = "bench";
  req.Model = "m";
  req.Messages = {msg};
  req.MaxTokens = 16;
  return req;
}

// Whole non-streamed calls against a local stand-in server over kept-alive
// connections (items = calls); the figure is dominated by the loopback round
// trip and the stand-in's own work.
template <class MakeAdapter>
void calls(benchmark::State& state, std::string answer, MakeAdapter make) {
  StubBackend stub;
  stub.SetReply(StubBackend::Text(std::move(answer)));
  auto adp = make(stub.URL());
  const adapter::ChatRequest req = smallRequest();
  // One loop for every call, so the connection is the loop's to reuse.
  platform::RunToEnd([&]() -> platform::Awaitable<void> {
    for (auto _ : state) {
      auto resp = co_await adp->ChatCompletion(platform::Context(), req);
      if (!resp) {
        state.SkipWithError(resp.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(resp->Content.data());
    }
  }());
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = stub.Connections();
}

void BM_VLLMCallsOverKeptConnection(benchmark::State& state) {
  calls(state,
        R"({"id":"x","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})",
        [](const std::string& url) { return adapter::NewVLLMAdapter(url); });
}
void BM_OllamaCallsOverKeptConnection(benchmark::State& state) {
  calls(state,
        R"({"model":"m","message":{"role":"assistant","content":"Hello!"},"done":true,"prompt_eval_count":9,"eval_count":2})",
        [](const std::string& url) { return adapter::NewOllamaAdapter(url); });
}
BENCHMARK(BM_VLLMCallsOverKeptConnection)->UseRealTime();
BENCHMARK(BM_OllamaCallsOverKeptConnection)->UseRealTime();

// From the moment the caller's context is cancelled to the moment the call
// has returned, while the server has not sent its first byte (arg 0) or in the
// middle of a stream (arg 1). Manual time: only that interval is measured.
void BM_AbortLatencyAfterCancel(benchmark::State& state) {
  const bool streaming = state.range(0) == 1;
  StubBackend stub;
  StubBackend::Reply reply;
  if (streaming) {
    reply.Chunked = true;
    reply.Body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0ms}, {"", 60s}};
  } else {
    reply.DelayBeforeFirstByte = 60s;
  }
  stub.SetReply(reply);
  auto adp = adapter::NewVLLMAdapter(stub.URL());
  const adapter::ChatRequest req = smallRequest();
  int sent = 0;
  for (auto _ : state) {
    auto ctx = platform::WithCancel(platform::Context());
    std::chrono::steady_clock::time_point cancelledAt;
    ++sent;
    if (streaming) {
      auto s = adapter::ChatCompletionStreamBlocking(*adp, ctx, req);
      if (!s || !(*s)->Next()) {
        state.SkipWithError("stream did not start");
        break;
      }
      std::this_thread::sleep_for(2ms);  // the reader is now waiting on the server
      cancelledAt = std::chrono::steady_clock::now();
      ctx.Cancel();
      auto last = (*s)->Next();
      const auto end = std::chrono::steady_clock::now();
      if (!last || !last->IsError()) state.SkipWithError("no error chunk");
      state.SetIterationTime(std::chrono::duration<double>(end - cancelledAt).count());
    } else {
      std::jthread canceller([&] {
        stub.WaitRequests(sent, 10s);
        std::this_thread::sleep_for(2ms);  // the client is now waiting on the server
        cancelledAt = std::chrono::steady_clock::now();
        ctx.Cancel();
      });
      auto resp = adapter::ChatCompletionBlocking(*adp, ctx, req);
      const auto end = std::chrono::steady_clock::now();
      canceller.join();
      if (resp) state.SkipWithError("call did not fail");
      state.SetIterationTime(std::chrono::duration<double>(end - cancelledAt).count());
    }
  }
}
BENCHMARK(BM_AbortLatencyAfterCancel)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
