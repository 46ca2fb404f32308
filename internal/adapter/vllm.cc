#include "internal/adapter/vllm.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/adapter/backend.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fast_parse.h"
#include "pkg/api/codec.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using OJson = nlohmann::ordered_json;
using platform::Error;

constexpr ExchangeTexts kChatTexts{"marshal vllm request", "create vllm request", "vllm request failed",
                                   "vllm returned status", "decode vllm response"};
constexpr ExchangeTexts kStreamTexts{"marshal vllm stream request", "create vllm stream request",
                                     "vllm stream request failed", "vllm stream returned status", ""};
constexpr ExchangeTexts kEmbedTexts{"marshal vllm embeddings request", "create vllm embeddings request",
                                    "vllm embeddings request failed", "vllm embeddings returned status",
                                    "decode vllm embeddings response"};

// Members set by the caller, copied as they came: the server speaks the same
// API as the gateway's clients.
void putOptions(OJson& body, const GenerationOptions& o) {
  auto putValue = [&](const char* key, const api::JsonValue& v) {
    if (!v.IsNull()) body[key] = v.Get();
  };
  putValue("stop", o.Stop);
  if (o.Seed) body["seed"] = *o.Seed;
  if (o.PresencePenalty) body["presence_penalty"] = *o.PresencePenalty;
  if (o.FrequencyPenalty) body["frequency_penalty"] = *o.FrequencyPenalty;
  if (o.Logprobs) body["logprobs"] = *o.Logprobs;
  if (o.TopLogprobs) body["top_logprobs"] = *o.TopLogprobs;
  if (!o.User.empty()) body["user"] = o.User;
  putValue("tools", o.Tools);
  putValue("tool_choice", o.ToolChoice);
  if (o.ParallelToolCalls) body["parallel_tool_calls"] = *o.ParallelToolCalls;
  putValue("response_format", o.ResponseFormat);
  if (o.TopK) body["top_k"] = *o.TopK;
  if (o.MinP) body["min_p"] = *o.MinP;
  if (o.RepetitionPenalty) body["repetition_penalty"] = *o.RepetitionPenalty;
}

OJson buildRequest(const ChatRequest& req, bool stream) {
  OJson messages = OJson::array();
  for (const api::Message& m : req.Messages) {
    OJson out = api::EncodeMessage(m);
    if (!m.ReasoningContent.empty()) out.erase("reasoning_content");  // an answer's reasoning is never sent back
    messages.push_back(std::move(out));
  }
  OJson body = ChatRequestBody(req, stream, std::move(messages));
  if (stream && req.StreamUsage) body["stream_options"] = OJson{{"include_usage", true}};
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  if (req.Temperature) body["temperature"] = *req.Temperature;
  if (req.TopP) body["top_p"] = *req.TopP;
  putOptions(body, req.Options);
  return body;
}

// The members of one choice: "index", the message (or delta) with "role",
// "content", "tool_calls" and the reasoning, "logprobs" and "finish_reason".
struct Choice {
  std::string content;
  std::string reasoning;
  api::JsonValue toolCalls;
  api::JsonValue logprobs;
  std::optional<std::string> finishReason;
};

platform::Result<Choice> readChoice(const json& c, const std::string& path, const char* messageKey) {
  Choice out;
  Error err = ExpectObject(c, path);
  std::int64_t index = 0;
  if (err.ok()) err = ReadInt(c, "index", index, path);
  if (err.ok()) err = ReadNullableString(c, "finish_reason", out.finishReason, path);
  if (!err.ok()) return err;
  auto logprobs = ReadObject(c, "logprobs", path);
  if (!logprobs) return logprobs.error();
  if (*logprobs != nullptr) out.logprobs = api::JsonValue(**logprobs);
  auto message = ReadObject(c, messageKey, path);
  if (!message) return message.error();
  if (*message != nullptr) {
    const json& m = **message;
    const std::string messagePath = path + "." + messageKey;
    err = CheckString(m, "role", messagePath);
    if (err.ok()) err = ReadString(m, "content", out.content, messagePath);
    // Servers name the reasoning "reasoning_content" or, lately, "reasoning".
    if (err.ok()) err = ReadString(m, "reasoning_content", out.reasoning, messagePath);
    if (err.ok() && out.reasoning.empty()) err = ReadString(m, "reasoning", out.reasoning, messagePath);
    if (!err.ok()) return err;
    auto calls = ReadArray(m, "tool_calls", messagePath);
    if (!calls) return calls.error();
    if (*calls != nullptr && !(*calls)->empty()) out.toolCalls = api::JsonValue(**calls);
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
  bool present = false;
};

platform::Result<Usage> readUsage(const json& doc) {
  Usage u;
  auto usage = ReadObject(doc, "usage", "");
  if (!usage) return usage.error();
  if (*usage == nullptr) return u;
  u.present = true;
  std::int64_t total = 0;
  Error err = ReadInt(**usage, "prompt_tokens", u.prompt, "usage");
  if (err.ok()) err = ReadInt(**usage, "completion_tokens", u.completion, "usage");
  if (err.ok()) err = ReadInt(**usage, "total_tokens", total, "usage");
  if (!err.ok()) return err;
  return u;
}

// The answer's members that the quick reader takes: each at most once, or it
// gives up (the tree keeps the last of repeated keys).
class Once {
 public:
  bool operator()(unsigned bit) {
    if ((seen_ & bit) != 0) return false;
    seen_ |= bit;
    return true;
  }

 private:
  unsigned seen_ = 0;
};

// A null (which counts as absent) or what `read` takes.
template <class Read>
bool nullOr(platform::json::Scanner& in, Read read) {
  return in.Peek() == 'n' ? in.Literal("null") : read();
}

// The message of the quick reader's one choice: role, content and reasoning;
// tool calls only when there are none.
bool quickMessage(platform::json::Scanner& in, std::string& content, std::string& reasoning) {
  Once once;
  std::string key, role;
  std::optional<std::string> reasoningContent, reasoningOther;
  const bool ok = in.Members(4, key, [&](const std::string& k) {
    if (k == "role") return once(1) && nullOr(in, [&] { return in.String(role); });
    if (k == "content") return once(2) && nullOr(in, [&] { return in.String(content); });
    if (k == "reasoning_content") {
      return once(4) && nullOr(in, [&] { return in.String(reasoningContent.emplace()); });
    }
    if (k == "reasoning") return once(8) && nullOr(in, [&] { return in.String(reasoningOther.emplace()); });
    if (k == "tool_calls") {
      return once(16) && nullOr(in, [&] { return in.Peek() == '[' && in.Items(']', 5, [] { return false; }); });
    }
    return in.SkipValue(4);
  });
  if (!ok) return false;
  reasoning = reasoningContent.value_or("");
  if (reasoning.empty() && reasoningOther) reasoning = *reasoningOther;
  return true;
}

// The usual answer (one choice with a message, usage counts) read straight
// from the text into `out`, without building its tree: the part of a plain
// request's cost that reading the answer was. It gives up (false) on
// anything it does not take with certainty: text the JSON reader would not
// take, more than one choice, tool calls, logprobs, a member of a wrong type
// or given twice. decodeResponse then reads the text as a tree, whose answer
// and error texts stand; both read only the text's first value.
bool quickDecodeResponse(std::string_view text, ChatResponse& out) {
  platform::json::Scanner in(text);
  if (!in.Start() || in.Peek() != '{') return false;
  Once once;
  std::string key, id, model, content, reasoning;
  std::optional<std::string> finish;
  std::int64_t prompt = 0, completion = 0;
  const bool ok = in.Members(1, key, [&](const std::string& k) {
    if (k == "id") return once(1) && nullOr(in, [&] { return in.String(id); });
    if (k == "model") return once(2) && nullOr(in, [&] { return in.String(model); });
    if (k == "choices") {
      return once(4) && nullOr(in, [&] {
               if (in.Peek() != '[') return false;
               int choices = 0;
               return in.Items(']', 2, [&] {
                 if (++choices > 1 || in.Peek() != '{') return false;
                 Once choiceOnce;
                 std::string choiceKey;
                 return in.Members(3, choiceKey, [&](const std::string& ck) {
                   if (ck == "index") {
                     std::int64_t index = 0;
                     return choiceOnce(1) && nullOr(in, [&] { return in.Int64(index); });
                   }
                   if (ck == "finish_reason") {
                     return choiceOnce(2) && nullOr(in, [&] { return in.String(finish.emplace()); });
                   }
                   if (ck == "logprobs") return choiceOnce(4) && in.Literal("null");
                   if (ck == "message") {
                     return choiceOnce(8) && nullOr(in, [&] {
                              return in.Peek() == '{' && quickMessage(in, content, reasoning);
                            });
                   }
                   return in.SkipValue(3);
                 });
               });
             });
    }
    if (k == "usage") {
      return once(8) && nullOr(in, [&] {
               Once usageOnce;
               std::string usageKey;
               return in.Members(2, usageKey, [&](const std::string& uk) {
                 std::int64_t total = 0;
                 if (uk == "prompt_tokens") return usageOnce(1) && nullOr(in, [&] { return in.Int64(prompt); });
                 if (uk == "completion_tokens") {
                   return usageOnce(2) && nullOr(in, [&] { return in.Int64(completion); });
                 }
                 if (uk == "total_tokens") return usageOnce(4) && nullOr(in, [&] { return in.Int64(total); });
                 return in.SkipValue(2);
               });
             });
    }
    return in.SkipValue(1);
  });
  if (!ok) return false;
  out = ChatResponse{};
  out.ActualModel = std::move(model);
  out.Content = std::move(content);
  out.ReasoningContent = std::move(reasoning);
  out.FinishReason = finish.value_or("");
  if (out.FinishReason.empty()) out.FinishReason = "stop";
  out.InputTokens = prompt;
  out.OutputTokens = completion;
  return true;
}

platform::Result<ChatResponse> decodeAnswerTree(std::string_view text) {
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
    out.ReasoningContent = std::move((*choice)->reasoning);
    out.ToolCalls = std::move((*choice)->toolCalls);
    out.Logprobs = std::move((*choice)->logprobs);
  }
  if (out.FinishReason.empty()) out.FinishReason = "stop";
  out.InputTokens = usage->prompt;
  out.OutputTokens = usage->completion;
  return out;
}

platform::Result<ChatResponse> decodeResponse(std::string_view text) {
  ChatResponse quick;
  if (quickDecodeResponse(text, quick)) return quick;
  return decodeAnswerTree(text);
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
  if (!err.ok()) return err;
  // An in-band error event need not look like a chunk.
  ev.backendError = BackendErrorMessage(*doc);
  if (ev.backendError) return ev;
  err = CheckString(*doc, "id", "");
  if (err.ok()) err = CheckString(*doc, "model", "");
  if (!err.ok()) return err;
  auto choice = readFirstChoice(*doc, "delta");
  if (!choice) return choice.error();
  ev.choice = std::move(*choice);
  auto usage = readUsage(*doc);
  if (!usage) return usage.error();
  ev.usage = *usage;
  return ev;
}

// VLLMStreamParser reads the server-sent events of a stream as they are fed:
// the payload of each "data: " line is one event; "[DONE]" ends the stream.
//
// Not thread-safe; owned by its stream.
class VLLMStreamParser final : public StreamParser {
 public:
  VLLMStreamParser(std::stop_token cancel, ChunkSink emit, bool trailingUsage)
      : cancel_(std::move(cancel)), emit_(std::move(emit)), trailingUsage_(trailingUsage) {}

  bool Feed(std::string_view bytes) override {
    if (last_) return false;
    lines_.Feed(bytes);
    return takeLines();
  }

  StreamChunk End(Error bodyError) override {
    if (!last_ && !bodyError.ok()) last_ = failed(bodyError.Wrap("stream read error"));
    if (!last_) {
      lines_.End();
      if (takeLines()) last_ = end();
    }
    return *last_;
  }

 private:
  // Handles the lines framed so far; false once the stream has reached its
  // terminal chunk, kept in last_.
  bool takeLines() {
    for (;;) {
      auto line = lines_.Next();
      if (!line) {
        last_ = failed(line.error().Wrap("stream read error"));
        return false;
      }
      if (!*line) return true;
      last_ = takeLine(**line);
      if (last_) return false;
    }
  }

  // The terminal chunk the line reaches, if it reaches one.
  std::optional<StreamChunk> takeLine(std::string_view text) {
    // Event names, identifiers, comments, blank lines and "data:" without its
    // blank are not data lines.
    if (text.size() < 6 || !text.starts_with("data: ")) return std::nullopt;
    const std::string_view payload = text.substr(6);
    if (payload == "[DONE]") return end();
    if (cancel_.stop_requested()) return CancelChunk();
    auto ev = decodeEvent(payload);
    if (!ev) return failed(ev.error().Wrap("decode stream chunk"));
    if (ev->backendError) return failed(Error::New("backend stream error: " + *ev->backendError));
    if (trailingUsage_ && ev->usage.present) usage_ = ev->usage;
    if (!ev->choice) return std::nullopt;
    StreamPiece piece{std::move(ev->choice->content), std::move(ev->choice->reasoning),
                      std::move(ev->choice->toolCalls)};
    if (!piece.Empty() && !emit_(std::move(piece))) {
      return CancelChunk();  // abandoned: nobody reads it
    }
    if (ev->choice->finishReason) {
      finish_ = std::move(*ev->choice->finishReason);
      if (!trailingUsage_) {
        usage_ = ev->usage;  // only the finish event's own counts
        return end();
      }
    }
    return std::nullopt;
  }

  // A finish event without a reason ("" as well as none) ends as "stop", as
  // a whole answer does: clients know the reason from a fixed set.
  StreamChunk end() const {
    return EndChunk(finish_ && !finish_->empty() ? *finish_ : "stop", usage_.prompt, usage_.completion);
  }

  // Once the finish event was read the answer is whole: what follows (the
  // usage event, [DONE]) can only add counts, and a failure to read it does
  // not undo the answer.
  StreamChunk failed(Error err) const { return finish_ ? end() : ErrorChunk(std::move(err)); }

  // Constant after construction.
  const std::stop_token cancel_;
  const ChunkSink emit_;
  const bool trailingUsage_;

  LineSplitter lines_;
  std::optional<std::string> finish_;
  Usage usage_;
  std::optional<StreamChunk> last_;  // the terminal chunk, once reached
};

platform::Result<EmbeddingResponse> decodeEmbeddings(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  EmbeddingResponse out;
  Error err = ExpectObject(*doc, "");
  if (err.ok()) err = ReadString(*doc, "model", out.ActualModel, "");
  if (!err.ok()) return err;
  auto data = ReadArray(*doc, "data", "");
  if (!data) return data.error();
  if (*data == nullptr) return Error::New("data: missing");
  out.Vectors.resize((*data)->size());
  std::vector<bool> filled(out.Vectors.size(), false);
  for (std::size_t i = 0; i < (*data)->size(); ++i) {
    const json& item = (**data)[i];
    const std::string path = "data[" + std::to_string(i) + "]";
    std::int64_t index = static_cast<std::int64_t>(i);
    err = ExpectObject(item, path);
    if (err.ok()) err = ReadInt(item, "index", index, path);
    if (!err.ok()) return err;
    if (index < 0 || static_cast<std::size_t>(index) >= out.Vectors.size() || filled[index]) {
      return Error::New(path + ".index: out of range or repeated");
    }
    const auto embedding = item.find("embedding");
    auto vector = ReadNumbers(embedding == item.end() ? json() : *embedding, path + ".embedding");
    if (!vector) return vector.error();
    out.Vectors[index] = std::move(*vector);
    filled[index] = true;
  }
  auto usage = readUsage(*doc);
  if (!usage) return usage.error();
  out.PromptTokens = usage->prompt;
  return out;
}

}  // namespace

VLLMAdapter::VLLMAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout,
                         std::chrono::milliseconds connectTimeout)
    : endpoint_(TrimEndpoint(endpoint)),
      httpClient_(platform::LoopHTTPClient::Options{clientTimeout, platform::LoopHTTPClient::kDefaultBufferSize,
                                                    connectTimeout}) {}

std::unique_ptr<VLLMAdapter> NewVLLMAdapter(const std::string& endpoint, std::chrono::milliseconds clientTimeout,
                                            std::chrono::milliseconds connectTimeout) {
  return std::make_unique<VLLMAdapter>(endpoint, clientTimeout, connectTimeout);
}

Error VLLMAdapter::Cancel(const std::string&) { return Error(); }

Error VLLMAdapter::CheckRequest(const ChatRequest&) const { return Error(); }

platform::Awaitable<platform::Result<ChatResponse>> VLLMAdapter::ChatCompletion(platform::Context ctx,
                                                                               ChatRequest req) {
  const OJson body = buildRequest(req, false);
  BackendCall call{"POST", endpoint_ + "/v1/chat/completions", {{"Content-Type", "application/json"}}, &body};
  co_return co_await FetchAnswer(httpClient_, std::move(ctx), std::move(call), kChatTexts, decodeResponse);
}

platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> VLLMAdapter::ChatCompletionStream(
    platform::Context ctx, ChatRequest req) {
  const OJson body = buildRequest(req, true);
  BackendCall call{"POST",
                   endpoint_ + "/v1/chat/completions",
                   {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
                   &body};
  ParserFactory newParser = [cancel = req.CancelCh, trailingUsage = req.StreamUsage](ChunkSink emit) {
    return NewVLLMStreamParser(cancel, std::move(emit), trailingUsage);
  };
  co_return co_await OpenStream(httpClient_, std::move(ctx), std::move(call), kStreamTexts, std::move(newParser));
}

platform::Awaitable<platform::Result<EmbeddingResponse>> VLLMAdapter::Embeddings(platform::Context ctx,
                                                                                 EmbeddingRequest req) {
  OJson body = OJson::object();
  body["model"] = req.Model;
  body["input"] = req.Input.Get();
  body["encoding_format"] = "float";
  if (req.Dimensions > 0) body["dimensions"] = req.Dimensions;
  if (!req.User.empty()) body["user"] = req.User;
  BackendCall call{"POST", endpoint_ + "/v1/embeddings", {{"Content-Type", "application/json"}}, &body};
  co_return co_await FetchAnswer(httpClient_, std::move(ctx), std::move(call), kEmbedTexts, decodeEmbeddings);
}

platform::Awaitable<Error> VLLMAdapter::HealthCheck(platform::Context ctx) {
  return CheckHealth(httpClient_, std::move(ctx), endpoint_ + "/v1/models");
}

platform::Awaitable<platform::Result<std::vector<ModelInfo>>> VLLMAdapter::ListModels(platform::Context ctx) {
  return FetchModelList(httpClient_, std::move(ctx), endpoint_ + "/v1/models", "data", "id", "max_model_len");
}

std::unique_ptr<StreamParser> NewVLLMStreamParser(std::stop_token cancel, ChunkSink emit, bool trailingUsage) {
  return std::make_unique<VLLMStreamParser>(std::move(cancel), std::move(emit), trailingUsage);
}

namespace detail {

bool QuickDecodeChatAnswer(std::string_view text, ChatResponse& out) { return quickDecodeResponse(text, out); }

platform::Result<ChatResponse> DecodeChatAnswerTree(std::string_view text) { return decodeAnswerTree(text); }

}  // namespace detail

}  // namespace orvane::adapter
