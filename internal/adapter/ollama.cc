#include "internal/adapter/ollama.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/backend.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using platform::Error;

constexpr ExchangeTexts kChatTexts{"marshal ollama request", "create ollama request", "ollama request failed",
                                   "ollama returned status", "decode ollama response"};
constexpr ExchangeTexts kStreamTexts{"marshal ollama stream request", "create ollama stream request",
                                     "ollama stream request failed", "ollama stream returned status", ""};

nlohmann::ordered_json buildRequest(const ChatRequest& req, bool stream) {
  nlohmann::ordered_json body = ChatRequestBody(req, stream);
  auto options = nlohmann::ordered_json::object();
  if (req.Temperature) options["temperature"] = *req.Temperature;
  if (req.TopP) options["top_p"] = *req.TopP;
  if (req.MaxTokens > 0) options["num_predict"] = req.MaxTokens;
  body["options"] = std::move(options);
  return body;
}

// One answer or stream value, as far as the adapter uses it.
struct Value {
  std::string model;
  std::string content;
  bool done = false;
  std::int64_t promptEvalCount = 0;
  std::int64_t evalCount = 0;
  std::optional<std::string> backendError;
};

platform::Result<Value> readValue(const json& doc) {
  Value v;
  Error err = ExpectObject(doc, "");
  if (err.ok()) err = ReadString(doc, "model", v.model, "");
  if (err.ok()) err = ReadBool(doc, "done", v.done, "");
  if (err.ok()) err = ReadInt(doc, "prompt_eval_count", v.promptEvalCount, "");
  if (err.ok()) err = ReadInt(doc, "eval_count", v.evalCount, "");
  if (!err.ok()) return err;
  auto message = ReadObject(doc, "message", "");
  if (!message) return message.error();
  if (*message != nullptr) {
    err = CheckString(**message, "role", "message");
    if (err.ok()) err = ReadString(**message, "content", v.content, "message");
    if (!err.ok()) return err;
  }
  v.backendError = BackendErrorMessage(doc);
  return v;
}

platform::Result<Value> parseValue(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  return readValue(*doc);
}

// A whole answer: its FinishReason is "stop" whatever the server reports.
platform::Result<ChatResponse> decodeResponse(std::string_view text) {
  auto value = parseValue(text);
  if (!value) return value.error();
  ChatResponse out;
  out.Content = std::move(value->content);
  out.FinishReason = "stop";
  out.InputTokens = value->promptEvalCount;
  out.OutputTokens = value->evalCount;
  out.ActualModel = std::move(value->model);
  return out;
}

}  // namespace

OllamaAdapter::OllamaAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout)
    : endpoint_(TrimEndpoint(endpoint)), httpClient_(clientTimeout) {}

std::unique_ptr<OllamaAdapter> NewOllamaAdapter(const std::string& endpoint,
                                                std::chrono::milliseconds clientTimeout) {
  return std::make_unique<OllamaAdapter>(endpoint, clientTimeout);
}

Error OllamaAdapter::Cancel(const std::string&) { return Error(); }

platform::Result<ChatResponse> OllamaAdapter::ChatCompletion(const platform::Context& ctx, const ChatRequest& req) {
  const nlohmann::ordered_json body = buildRequest(req, false);
  const BackendCall call{"POST", endpoint_ + "/api/chat", {{"Content-Type", "application/json"}}, &body};
  return FetchAnswer(httpClient_, ctx, call, kChatTexts, decodeResponse);
}

platform::Result<std::unique_ptr<ChunkStream>> OllamaAdapter::ChatCompletionStream(const platform::Context& ctx,
                                                                                   const ChatRequest& req) {
  const nlohmann::ordered_json body = buildRequest(req, true);
  const BackendCall call{"POST", endpoint_ + "/api/chat", {{"Content-Type", "application/json"}}, &body};
  return OpenStream(httpClient_, ctx, call, kStreamTexts, req.CancelCh, DecodeOllamaStream);
}

Error OllamaAdapter::HealthCheck(const platform::Context& ctx) {
  return CheckHealth(httpClient_, ctx, endpoint_ + "/api/tags");
}

platform::Result<std::vector<ModelInfo>> OllamaAdapter::ListModels(const platform::Context& ctx) {
  return FetchModelList(httpClient_, ctx, endpoint_ + "/api/tags", "models", "name", nullptr);
}

StreamChunk DecodeOllamaStream(platform::BodyReader& body, const std::stop_token& cancel, const ChunkSink& emit) {
  ValueReader values(body);
  for (;;) {
    auto text = values.Next();
    if (!text) return ErrorChunk(text.error().Wrap("decode stream chunk"));
    if (!*text) return EndChunk("stop");
    auto value = parseValue(**text);
    if (!value) return ErrorChunk(value.error().Wrap("decode stream chunk"));
    // The value just read is dropped when the task was cancelled meanwhile.
    if (cancel.stop_requested()) return CancelChunk();
    if (value->backendError) return ErrorChunk(Error::New("backend stream error: " + *value->backendError));
    if (value->done) return EndChunk("stop", value->promptEvalCount, value->evalCount);
    if (!value->content.empty() && !emit(std::move(value->content))) {
      return CancelChunk();  // abandoned: nobody reads it
    }
  }
}

}  // namespace orvane::adapter
