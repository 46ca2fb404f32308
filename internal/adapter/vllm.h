// VLLMAdapter: the ModelAdapter for servers that speak the OpenAI-compatible
// chat-completions API over HTTP, vLLM in particular. Name "vllm".
//
// Exchanges, all under the caller's context and the client's 120 s limit:
//   ChatCompletion        POST <endpoint>/v1/chat/completions  (Content-Type: application/json)
//   ChatCompletionStream  POST <endpoint>/v1/chat/completions  (also Accept: text/event-stream)
//   Embeddings            POST <endpoint>/v1/embeddings (always asking for floats)
//   HealthCheck, ListModels  GET <endpoint>/v1/models
// The request body holds "model", "messages" (as the client sent them: content
// parts, tool calls and tool answers included), "stream", "stream_options"
// (streams with StreamUsage), then "max_tokens" (only when MaxTokens > 0),
// "temperature" and "top_p" (whenever present, 0 included), then every
// generation option that is set, unchanged. The server speaks the clients' own
// API, so CheckRequest refuses nothing. Answers carry the message's
// "tool_calls", its reasoning ("reasoning_content", or "reasoning") and the
// choice's "logprobs". Error texts begin "marshal vllm request: ", "create vllm
// request: ", "vllm request failed: ", "vllm returned status <code>: <body>",
// "decode vllm response: " (and "... stream ..." for streams); a stream
// failure arrives as one error chunk "stream read error: ", "decode stream
// chunk: " or "backend stream error: <the server's message>".
//
// ListModels reads "/v1/models": one ModelInfo per data[].id, with
// ContextWindow from "max_model_len" where the server reports it, else 0.
// Errors: "create list models request: ", "list models failed: ",
// "list models returned status <code>: <body>", "decode models response: ".
//
// Cancel does nothing and returns ok: the protocol has no way to stop a
// generation but ending its exchange, which callers do through the context
// (a call) or the task's cancel signal (a stream).
//
// Thread-safe: the endpoint and the client are fixed at creation; one adapter
// serves any number of concurrent calls and streams on any number of event
// loops, each exchange on the loop that awaits it.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_parser.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/loop_http_client.h"

namespace orvane::adapter {

class VLLMAdapter final : public ModelAdapter {
 public:
  // Use NewVLLMAdapter.
  VLLMAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout,
              std::chrono::milliseconds connectTimeout = platform::LoopHTTPClient::kDefaultConnectTimeout);

  platform::Error Cancel(const std::string& id) override;
  platform::Error CheckRequest(const ChatRequest& req) const override;
  platform::Awaitable<platform::Result<ChatResponse>> ChatCompletion(platform::Context ctx, ChatRequest req) override;
  platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> ChatCompletionStream(platform::Context ctx,
                                                                                           ChatRequest req) override;
  platform::Awaitable<platform::Result<EmbeddingResponse>> Embeddings(platform::Context ctx,
                                                                      EmbeddingRequest req) override;
  platform::Awaitable<platform::Error> HealthCheck(platform::Context ctx) override;
  platform::Awaitable<platform::Result<std::vector<ModelInfo>>> ListModels(platform::Context ctx) override;
  std::string Name() const override { return "vllm"; }

  const std::string& Endpoint() const { return endpoint_; }

 private:
  // Constant after construction.
  const std::string endpoint_;  // without trailing "/"
  const platform::LoopHTTPClient httpClient_;
  const platform::LoopHTTPClient streamClient_;  // reads less at once: a stream holds its buffer
};

// An adapter for the server at `endpoint` (trailing "/" removed) whose client
// limits each exchange to `clientTimeout` (120 s by default) and its
// connection to `connectTimeout` (30 s by default).
std::unique_ptr<VLLMAdapter> NewVLLMAdapter(const std::string& endpoint,
                                            std::chrono::milliseconds clientTimeout =
                                                platform::LoopHTTPClient::kDefaultTimeout,
                                            std::chrono::milliseconds connectTimeout =
                                                platform::LoopHTTPClient::kDefaultConnectTimeout);

// The decoder of one stream, fed the body as it arrives: reads its
// server-sent events, hands each non-empty piece (text, reasoning, tool-call
// deltas) to `emit` and ends with the terminal chunk. Without `trailingUsage`
// the stream ends at the event that carries a finish reason, with that
// event's usage; with it, reading goes on to "[DONE]" or the end of the body
// and the last usage seen counts (servers asked for stream usage send it in
// an event of its own after the finish), and nothing after the finish event
// can fail the answer. A failure ends the stream with one error chunk:
// "stream read error: %w" (the body, or a line over 1 MiB), "decode stream
// chunk: %w" or "backend stream error: <the server's message>".
std::unique_ptr<StreamParser> NewVLLMStreamParser(std::stop_token cancel, ChunkSink emit,
                                                  bool trailingUsage = false);

}  // namespace orvane::adapter
