// OllamaAdapter: the ModelAdapter for Ollama servers, spoken to through their
// native chat API over HTTP. Name "ollama".
//
// Exchanges, all under the caller's context and the client's 120 s limit:
//   ChatCompletion, ChatCompletionStream  POST <endpoint>/api/chat  (Content-Type: application/json)
//   HealthCheck, ListModels               GET  <endpoint>/api/tags
// The request body holds "model", "messages", "stream" and "options", which is
// always sent ({} when empty) and holds "temperature" and "top_p" whenever
// they are present, 0 included (so greedy decoding reaches the server), and
// "num_predict" when MaxTokens > 0. Error texts begin "marshal ollama
// request: ", "create ollama request: ", "ollama request failed: ", "ollama
// returned status <code>: <body>", "decode ollama response: " (and "...
// stream ..." for streams); a stream failure arrives as one error chunk
// "decode stream chunk: " or "backend stream error: <the server's message>".
// FinishReason is always "stop".
//
// ListModels reads "/api/tags": one ModelInfo per models[].name, with
// ContextWindow 0 (the list does not carry it). Errors: "create list models
// request: ", "list models failed: ", "list models returned status <code>:
// <body>", "decode models response: ".
//
// Cancel does nothing and returns ok: Ollama stops a generation when its
// exchange ends, which callers do through the context (a call) or the task's
// cancel signal (a stream).
//
// Thread-safe: the endpoint and the client are fixed at creation; one adapter
// serves any number of concurrent calls and streams.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_reader.h"
#include "internal/platform/http_client.h"

namespace orvane::adapter {

class OllamaAdapter final : public ModelAdapter {
 public:
  // Use NewOllamaAdapter.
  OllamaAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout);

  platform::Error Cancel(const std::string& id) override;
  platform::Result<ChatResponse> ChatCompletion(const platform::Context& ctx, const ChatRequest& req) override;
  platform::Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(const platform::Context& ctx,
                                                                      const ChatRequest& req) override;
  platform::Error HealthCheck(const platform::Context& ctx) override;
  platform::Result<std::vector<ModelInfo>> ListModels(const platform::Context& ctx) override;
  std::string Name() const override { return "ollama"; }

  const std::string& Endpoint() const { return endpoint_; }

 private:
  // Constant after construction.
  const std::string endpoint_;  // without trailing "/"
  platform::HTTPClient httpClient_;
};

// An adapter for the server at `endpoint` (trailing "/" removed) whose client
// limits each exchange to `clientTimeout` (120 s by default).
std::unique_ptr<OllamaAdapter> NewOllamaAdapter(const std::string& endpoint,
                                                std::chrono::milliseconds clientTimeout =
                                                    platform::HTTPClient::kDefaultTimeout);

// The work of a stream's reader thread: reads the JSON values of `body`,
// hands each non-empty piece of text to `emit` and returns the terminal chunk.
// Exposed for benchmarks.
StreamChunk DecodeOllamaStream(platform::BodyReader& body, const std::stop_token& cancel, const ChunkSink& emit);

}  // namespace orvane::adapter
