#include "internal/adapter/vllm.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/backend.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using platform::Error;

constexpr ExchangeTexts kChatTexts{"marshal vllm request", "create vllm request", "vllm request failed",
                                   "vllm returned status", "decode vllm response"};
constexpr ExchangeTexts kStreamTexts{"marshal vllm stream request", "create vllm stream request",
                                     "vllm stream request failed", "vllm stream returned status", ""};

nlohmann::ordered_json buildRequest(const ChatRequest& req, bool stream) {
  nlohmann::ordered_json body = ChatRequestBody(req, stream);
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  if (req.Temperature) body["temperature"] = *req.Temperature;
  if (req.TopP) body["top_p"] = *req.TopP;
  return body;
}

// The members of one choice: "index", the message (or delta) with "role"
// and "content", and "finish_reason".
struct Choice {
  std::string content;
  std::optional<std::string> finishReason;
};

platform::Result<Choice> readChoice(const json& c, const std::string& path, const char* messageKey) {
  Choice out;
  Error err = ExpectObject(c, path);
  std::int64_t index = 0;
  if (err.ok()) err = ReadInt(c, "index", index, path);
  if (err.ok()) err = ReadNullableString(c, "finish_reason", out.finishReason, path);
  if (!err.ok()) return err;
  auto message = ReadObject(c, messageKey, path);
  if (!message) return message.error();
  if (*message != nullptr) {
    const std::string messagePath = path + "." + messageKey;
    err = CheckString(**message, "role", messagePath);
    if (err.ok()) err = ReadString(**message, "content", out.content, messagePath);
    if (!err.ok()) return err;
  }
  return out;
}

// The first choice, if any; every choice must be well formed.
platform::Result<std::optional<Choice>> readFirstChoice(const json& doc, const char* messageKey) {
  auto choices = ReadArray(doc, "choices", "");
  if (!choices) return choices.error();
  std::optional<Choice> first;
  if (*choices == nullptr) return first;
  for (std::size_t i = 0; i < (*choices)->size(); ++i) {
    auto c = readChoice((**choices)[i], "choices[" + std::to_string(i) + "]", messageKey);
    if (!c) return c.error();
    if (i == 0) first = std::move(*c);
  }
  return first;
}

struct Usage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
};

platform::Result<Usage> readUsage(const json& doc) {
  Usage u;
  auto usage = ReadObject(doc, "usage", "");
  if (!usage) return usage.error();
  if (*usage == nullptr) return u;
  std::int64_t total = 0;
  Error err = ReadInt(**usage, "prompt_tokens", u.prompt, "usage");
  if (err.ok()) err = ReadInt(**usage, "completion_tokens", u.completion, "usage");
  if (err.ok()) err = ReadInt(**usage, "total_tokens", total, "usage");
  if (!err.ok()) return err;
  return u;
}

platform::Result<ChatResponse> decodeResponse(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  ChatResponse out;
  Error err = ExpectObject(*doc, "");
  if (err.ok()) err = CheckString(*doc, "id", "");
  if (err.ok()) err = ReadString(*doc, "model", out.ActualModel, "");
  if (!err.ok()) return err;
  auto choice = readFirstChoice(*doc, "message");
  if (!choice) return choice.error();
  auto usage = readUsage(*doc);
  if (!usage) return usage.error();
  if (*choice) {
    out.Content = std::move((*choice)->content);
    out.FinishReason = (*choice)->finishReason.value_or("");
  }
  if (out.FinishReason.empty()) out.FinishReason = "stop";
  out.InputTokens = usage->prompt;
  out.OutputTokens = usage->completion;
  return out;
}

// One event of the stream, as far as the reader uses it.
struct Event {
  std::optional<std::string> backendError;
  std::optional<Choice> choice;
  Usage usage;
};

platform::Result<Event> decodeEvent(std::string_view payload) {
  auto doc = ParseWhole(payload);
  if (!doc) return doc.error();
  Event ev;
  Error err = ExpectObject(*doc, "");
  if (err.ok()) err = CheckString(*doc, "id", "");
  if (err.ok()) err = CheckString(*doc, "model", "");
  if (!err.ok()) return err;
  ev.backendError = BackendErrorMessage(*doc);
  if (ev.backendError) return ev;
  auto choice = readFirstChoice(*doc, "delta");
  if (!choice) return choice.error();
  ev.choice = std::move(*choice);
  auto usage = readUsage(*doc);
  if (!usage) return usage.error();
  ev.usage = *usage;
  return ev;
}

}  // namespace

VLLMAdapter::VLLMAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout)
    : endpoint_(TrimEndpoint(endpoint)), httpClient_(clientTimeout) {}

std::unique_ptr<VLLMAdapter> NewVLLMAdapter(const std::string& endpoint, std::chrono::milliseconds clientTimeout) {
  return std::make_unique<VLLMAdapter>(endpoint, clientTimeout);
}

Error VLLMAdapter::Cancel(const std::string&) { return Error(); }

platform::Result<ChatResponse> VLLMAdapter::ChatCompletion(const platform::Context& ctx, const ChatRequest& req) {
  const nlohmann::ordered_json body = buildRequest(req, false);
  const BackendCall call{"POST", endpoint_ + "/v1/chat/completions", {{"Content-Type", "application/json"}}, &body};
  return FetchAnswer(httpClient_, ctx, call, kChatTexts, decodeResponse);
}

platform::Result<std::unique_ptr<ChunkStream>> VLLMAdapter::ChatCompletionStream(const platform::Context& ctx,
                                                                                 const ChatRequest& req) {
  const nlohmann::ordered_json body = buildRequest(req, true);
  const BackendCall call{"POST",
                         endpoint_ + "/v1/chat/completions",
                         {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
                         &body};
  return OpenStream(httpClient_, ctx, call, kStreamTexts, req.CancelCh, DecodeVLLMStream);
}

Error VLLMAdapter::HealthCheck(const platform::Context& ctx) {
  return CheckHealth(httpClient_, ctx, endpoint_ + "/v1/models");
}

platform::Result<std::vector<ModelInfo>> VLLMAdapter::ListModels(const platform::Context& ctx) {
  return FetchModelList(httpClient_, ctx, endpoint_ + "/v1/models", "data", "id", "max_model_len");
}

StreamChunk DecodeVLLMStream(platform::BodyReader& body, const std::stop_token& cancel, const ChunkSink& emit) {
  LineReader lines(body);
  for (;;) {
    auto line = lines.Next();
    if (!line) return ErrorChunk(line.error().Wrap("stream read error"));
    if (!*line) return EndChunk("stop");
    const std::string_view text = **line;
    // Event names, identifiers, comments, blank lines and "data:" without its
    // blank are not data lines.
    if (text.size() < 6 || !text.starts_with("data: ")) continue;
    const std::string_view payload = text.substr(6);
    if (payload == "[DONE]") return EndChunk("stop");
    if (cancel.stop_requested()) return CancelChunk();
    auto ev = decodeEvent(payload);
    if (!ev) return ErrorChunk(ev.error().Wrap("decode stream chunk"));
    if (ev->backendError) return ErrorChunk(Error::New("backend stream error: " + *ev->backendError));
    if (!ev->choice) continue;
    if (!ev->choice->content.empty() && !emit(std::move(ev->choice->content))) {
      return CancelChunk();  // abandoned: nobody reads it
    }
    if (ev->choice->finishReason) {
      return EndChunk(std::move(*ev->choice->finishReason), ev->usage.prompt, ev->usage.completion);
    }
  }
}

}  // namespace orvane::adapter
