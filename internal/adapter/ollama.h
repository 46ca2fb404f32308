// OllamaAdapter: the ModelAdapter for Ollama servers, spoken to through their
// native chat API over HTTP. Name "ollama".
//
// Exchanges, all under the caller's context and the client's 120 s limit:
//   ChatCompletion, ChatCompletionStream  POST <endpoint>/api/chat  (Content-Type: application/json)
//   Embeddings                            POST <endpoint>/api/embed
//   HealthCheck, ListModels               GET  <endpoint>/api/tags
// The request body holds "model", "messages", "stream" and "options", which is
// always sent ({} when empty) and holds "temperature" and "top_p" whenever
// they are present, 0 included (so greedy decoding reaches the server),
// "num_predict" when MaxTokens > 0, the translated generation options (stop,
// seed, presence_penalty, frequency_penalty, top_k, min_p, repeat_penalty) and
// "num_ctx" = ContextWindow when > 0; then "tools" (not with tool_choice
// "none") and "format" ("json" for a json_object response format, the schema
// of a json_schema one), and "keep_alive" ("<KeepAliveSeconds>s") when
// KeepAliveSeconds > 0, as in the embedding body. Messages are translated
// (OllamaChatBody). What the server cannot honour is refused by CheckRequest
// (and by every call) with an error of kind kRefused naming the member:
// logprobs, top_logprobs > 0, parallel_tool_calls false, a tool_choice that
// requires a call, an image that is not a base64 data: URL, content parts
// other than text and images, tool-call arguments that are not a JSON object.
// Error texts begin "marshal ollama request: ", "create ollama request: ",
// "ollama request failed: ", "ollama returned status <code>: <body>",
// "decode ollama response: " (and "... stream ..." for streams); a stream
// failure arrives as one error chunk
// "decode stream chunk: " or "backend stream error: <the server's message>".
// FinishReason is "tool_calls" when the answer calls tools, "length" when the
// server's done_reason is "length", and "stop" otherwise. Tool calls get
// generated identifiers ("call_" and 24 hexadecimal digits) and their
// arguments as JSON text, as OpenAI's clients expect; "message.thinking" is
// the reasoning.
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
// serves any number of concurrent calls and streams on any number of event
// loops, each exchange on the loop that awaits it.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_parser.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/loop_http_client.h"

namespace orvane::adapter {

class OllamaAdapter final : public ModelAdapter {
 public:
  // Use NewOllamaAdapter.
  OllamaAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout,
                std::chrono::milliseconds connectTimeout = platform::LoopHTTPClient::kDefaultConnectTimeout);

  platform::Error Cancel(const std::string& id) override;
  platform::Error CheckRequest(const ChatRequest& req) const override;
  platform::Awaitable<platform::Result<ChatResponse>> ChatCompletion(platform::Context ctx, ChatRequest req) override;
  platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> ChatCompletionStream(platform::Context ctx,
                                                                                           ChatRequest req) override;
  // Inputs must be a text or a list of texts.
  platform::Awaitable<platform::Result<EmbeddingResponse>> Embeddings(platform::Context ctx,
                                                                      EmbeddingRequest req) override;
  platform::Awaitable<platform::Error> HealthCheck(platform::Context ctx) override;
  platform::Awaitable<platform::Result<std::vector<ModelInfo>>> ListModels(platform::Context ctx) override;
  std::string Name() const override { return "ollama"; }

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
std::unique_ptr<OllamaAdapter> NewOllamaAdapter(const std::string& endpoint,
                                                std::chrono::milliseconds clientTimeout =
                                                    platform::LoopHTTPClient::kDefaultTimeout,
                                                std::chrono::milliseconds connectTimeout =
                                                    platform::LoopHTTPClient::kDefaultConnectTimeout);

// The chat request body for `req`, or the kRefused error CheckRequest gives.
// Messages: content parts become "content" (the text parts joined by "\n")
// and "images" (the base64 data of data: URLs); an assistant's tool calls
// carry their arguments as objects; a "tool" message carries "tool_name",
// the name of the call its tool_call_id answers.
platform::Result<nlohmann::ordered_json> OllamaChatBody(const ChatRequest& req, bool stream);

// The decoder of one stream, fed the body as it arrives: reads its JSON
// values, hands each non-empty piece (text, thinking, tool calls) to `emit`
// and ends with the terminal chunk, at the value with "done": true or the end
// of the body. A failure ends the stream with one error chunk: "decode stream
// chunk: %w" (the body, a value cut off or over 1 MiB, a malformed value) or
// "backend stream error: <the server's message>".
std::unique_ptr<StreamParser> NewOllamaStreamParser(std::stop_token cancel, ChunkSink emit);

}  // namespace orvane::adapter
