// The exchanges both adapters make with their servers, as free functions over
// the adapter's HTTP client: a whole JSON answer, a stream, a health probe,
// a model list.
// Each adapter supplies its paths, its request bodies, its decoding and the
// words its failures begin with.
//
// Nothing a server sends is kept without bound: an answer's body is read up
// to 32 MiB, the body of a non-200 answer up to 64 KiB for the error text.
//
// Pure functions; thread-safe as the HTTP client is.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_reader.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http_client.h"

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

// One request to a server.
struct BackendCall {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  const nlohmann::ordered_json* Body = nullptr;  // null: no body
};

inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
inline constexpr std::size_t kMaxAnswer = 32 * 1024 * 1024;

// Sends `call` and returns the body of its 200 answer. Fails with
// "<marshal>: %w", "<create>: %w", "<send>: %w", "<status> %d: <error body>"
// (of kind kRefused for 400, 404 and 422: the server refused the request
// itself), or "<decode>: %w" when the body cannot be read whole (or passes
// kMaxAnswer).
platform::Result<std::string> FetchBody(platform::HTTPClient& client, const platform::Context& ctx,
                                        const BackendCall& call, const ExchangeTexts& texts);

// FetchBody, then `decode` (std::string_view -> platform::Result<T>) on the
// body; a decoding failure also gives "<decode>: %w".
template <class Decode>
auto FetchAnswer(platform::HTTPClient& client, const platform::Context& ctx, const BackendCall& call,
                 const ExchangeTexts& texts, Decode decode) -> decltype(decode(std::string_view())) {
  auto body = FetchBody(client, ctx, call, texts);
  if (!body) return body.error();
  auto answer = decode(*body);
  if (!answer) return answer.error().Wrap(texts.decode);
  return answer;
}

// Sends `call` and, once the server answered 200, starts the stream's reader
// thread with `decode`. Fails as FetchBody before the answer; then no thread
// exists.
platform::Result<std::unique_ptr<ChunkStream>> OpenStream(platform::HTTPClient& client,
                                                          const platform::Context& ctx, const BackendCall& call,
                                                          const ExchangeTexts& texts, std::stop_token cancel,
                                                          StreamDecoder decode);

// GETs `url`: ok for status 200, else "create health check request: %w",
// "health check failed: %w" or "health check returned status %d". The body is
// not read.
platform::Error CheckHealth(platform::HTTPClient& client, const platform::Context& ctx, const std::string& url);

// GETs the model list at `url`: one ModelInfo per element of the array
// `listKey`, named by its `nameKey`, with ContextWindow from `windowKey` (when
// given and present). Fails with "create list models request: %w", "list
// models failed: %w", "list models returned status %d: <body>" or "decode
// models response: %w" (the parser's error or a member of the wrong type).
platform::Result<std::vector<ModelInfo>> FetchModelList(platform::HTTPClient& client, const platform::Context& ctx,
                                                        const std::string& url, const char* listKey,
                                                        const char* nameKey, const char* windowKey);

// The members both chat APIs' request bodies begin with, in this order:
// "model", "messages" (as the adapter translated them) and "stream".
nlohmann::ordered_json ChatRequestBody(const ChatRequest& req, bool stream, nlohmann::ordered_json messages);

}  // namespace orvane::adapter
