// The exchanges both adapters make with their servers, as coroutines over the
// adapter's loop HTTP client: a whole JSON answer, a stream, a health probe,
// a model list.
// Each adapter supplies its paths, its request bodies, its decoding and the
// words its failures begin with.
//
// Nothing a server sends is kept without bound: an answer's body is read up
// to 32 MiB, the body of a non-200 answer up to 64 KiB for the error text, and
// a stream's body only as its consumer asks for chunks.
//
// Free functions, awaited on an event loop as the client's Do is; the client
// is shared, everything else belongs to the awaiting coroutine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_parser.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/loop_http_client.h"

namespace orvane::adapter {

// The step names one adapter puts before the failures of one kind of
// exchange, e.g. "marshal vllm request", "create vllm request", "vllm request
// failed", "vllm returned status", "decode vllm response".
struct ExchangeTexts {
  std::string_view marshal;
  std::string_view create;
  std::string_view send;
  std::string_view status;  // followed by " <code>: <body text>"
  std::string_view decode;
};

// One request to a server. Body points at JSON owned by the awaiting
// coroutine, which keeps it until the exchange returns; null: the body is
// Text, a document the caller already wrote (empty: no body).
struct BackendCall {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  const nlohmann::ordered_json* Body = nullptr;
  std::string Text;
};

inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
inline constexpr std::size_t kMaxAnswer = 32 * 1024 * 1024;

// Sends `call` and returns the body of its 200 answer. Fails with
// "<marshal>: %w", "<create>: %w", "<send>: %w", "<status> %d: <error body>"
// (of kind kRefused for 400, 404 and 422: the server refused the request
// itself), or "<decode>: %w" when the body cannot be read whole (or passes
// kMaxAnswer).
platform::Awaitable<platform::Result<std::string>> FetchBody(const platform::LoopHTTPClient& client,
                                                             platform::Context ctx, BackendCall call,
                                                             const ExchangeTexts& texts);

// FetchBody, then `decode` (std::string_view -> platform::Result<T>) on the
// body; a decoding failure also gives "<decode>: %w".
template <class Decode>
auto FetchAnswer(const platform::LoopHTTPClient& client, platform::Context ctx, BackendCall call,
                 const ExchangeTexts& texts, Decode decode)
    -> platform::Awaitable<decltype(decode(std::string_view()))> {
  auto body = co_await FetchBody(client, std::move(ctx), std::move(call), texts);
  if (!body) co_return body.error();
  auto answer = decode(*body);
  if (!answer) co_return answer.error().Wrap(texts.decode);
  co_return answer;
}

// Makes the parser of one stream around the sink the stream gives it; the
// adapter binds the task's cancel signal and its own settings.
using ParserFactory = std::function<std::unique_ptr<StreamParser>(ChunkSink emit)>;

// Sends `call` and, once the server answered 200, returns the stream that
// reads its body through the parser `newParser` makes. Fails as FetchBody
// before the answer; then no exchange is left.
platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> OpenStream(const platform::LoopHTTPClient& client,
                                                                               platform::Context ctx,
                                                                               BackendCall call,
                                                                               const ExchangeTexts& texts,
                                                                               ParserFactory newParser);

// GETs `url`: ok for status 200, else "create health check request: %w",
// "health check failed: %w" or "health check returned status %d". The body is
// not read.
platform::Awaitable<platform::Error> CheckHealth(const platform::LoopHTTPClient& client, platform::Context ctx,
                                                 std::string url);

// GETs the model list at `url`: one ModelInfo per element of the array
// `listKey`, named by its `nameKey`, with ContextWindow from `windowKey` (when
// given and present). Fails with "create list models request: %w", "list
// models failed: %w", "list models returned status %d: <body>" or "decode
// models response: %w" (the parser's error or a member of the wrong type).
// The keys are string literals.
platform::Awaitable<platform::Result<std::vector<ModelInfo>>> FetchModelList(const platform::LoopHTTPClient& client,
                                                                             platform::Context ctx, std::string url,
                                                                             const char* listKey, const char* nameKey,
                                                                             const char* windowKey);

// The members a chat request body begins with, in this order: "model",
// "messages" (as the adapter translated them) and "stream". For a body built
// as a tree (Ollama's); the vLLM body, written straight into text, begins
// with the same three.
nlohmann::ordered_json ChatRequestBody(const ChatRequest& req, bool stream, nlohmann::ordered_json messages);

}  // namespace orvane::adapter
