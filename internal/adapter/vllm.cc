#include "internal/adapter/vllm.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/backend.h"
#include "internal/adapter/json_fields.h"
#include "internal/adapter/vllm_answer.h"
#include "internal/platform/json.h"
#include "internal/platform/json_writer.h"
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
void writeOptions(platform::json::Writer& w, const GenerationOptions& o) {
  auto value = [&](const char* key, const api::JsonValue& v) {
    if (!v.IsNull()) w.Key(key).Value(v.Get());
  };
  value("stop", o.Stop);
  if (o.Seed) w.Member("seed", *o.Seed);
  if (o.PresencePenalty) w.Member("presence_penalty", *o.PresencePenalty);
  if (o.FrequencyPenalty) w.Member("frequency_penalty", *o.FrequencyPenalty);
  if (o.Logprobs) w.Member("logprobs", *o.Logprobs);
  if (o.TopLogprobs) w.Member("top_logprobs", *o.TopLogprobs);
  if (!o.User.empty()) w.Member("user", o.User);
  value("tools", o.Tools);
  value("tool_choice", o.ToolChoice);
  if (o.ParallelToolCalls) w.Member("parallel_tool_calls", *o.ParallelToolCalls);
  value("response_format", o.ResponseFormat);
  if (o.TopK) w.Member("top_k", *o.TopK);
  if (o.MinP) w.Member("min_p", *o.MinP);
  if (o.RepetitionPenalty) w.Member("repetition_penalty", *o.RepetitionPenalty);
}

// The body of a chat request, written straight into text as the answers
// are (a tree per request cost more than the rest of building it). Fails as
// the JSON writer does ("json: unsupported value: NaN").
platform::Result<std::string> requestBody(const ChatRequest& req, bool stream) {
  std::string out;
  out.reserve(512);  // a usual request, in one allocation
  platform::json::Writer w(out);
  w.BeginObject().Member("model", req.Model).Key("messages").BeginArray();
  for (const api::Message& m : req.Messages) api::WriteBackendMessage(w, m);
  w.EndArray().Member("stream", stream);
  if (stream && req.StreamUsage) w.Key("stream_options").BeginObject().Member("include_usage", true).EndObject();
  if (req.MaxTokens > 0) w.Member("max_tokens", req.MaxTokens);
  if (req.Temperature) w.Member("temperature", *req.Temperature);
  if (req.TopP) w.Member("top_p", *req.TopP);
  writeOptions(w, req.Options);
  w.EndObject();
  if (!w.status().ok()) return w.status();
  return out;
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
    auto ev = DecodeVLLMEvent(payload);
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
  VLLMUsage usage_;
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
  auto usage = ReadVLLMUsage(*doc);
  if (!usage) return usage.error();
  out.PromptTokens = usage->prompt;
  return out;
}

}  // namespace

VLLMAdapter::VLLMAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout,
                         std::chrono::milliseconds connectTimeout)
    : endpoint_(TrimEndpoint(endpoint)),
      httpClient_(platform::LoopHTTPClient::Options{clientTimeout, platform::LoopHTTPClient::kDefaultBufferSize,
                                                    connectTimeout}),
      streamClient_(platform::LoopHTTPClient::Options{clientTimeout, platform::LoopHTTPClient::kStreamBufferSize,
                                                      connectTimeout}) {}

std::unique_ptr<VLLMAdapter> NewVLLMAdapter(const std::string& endpoint, std::chrono::milliseconds clientTimeout,
                                            std::chrono::milliseconds connectTimeout) {
  return std::make_unique<VLLMAdapter>(endpoint, clientTimeout, connectTimeout);
}

Error VLLMAdapter::Cancel(const std::string&) { return Error(); }

Error VLLMAdapter::CheckRequest(const ChatRequest&) const { return Error(); }

platform::Awaitable<platform::Result<ChatResponse>> VLLMAdapter::ChatCompletion(platform::Context ctx,
                                                                               ChatRequest req) {
  auto body = requestBody(req, false);
  if (!body) co_return body.error().Wrap(kChatTexts.marshal);
  BackendCall call{"POST", endpoint_ + "/v1/chat/completions", {{"Content-Type", "application/json"}}, nullptr,
                   std::move(*body)};
  co_return co_await FetchAnswer(httpClient_, std::move(ctx), std::move(call), kChatTexts, DecodeVLLMAnswer);
}

platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> VLLMAdapter::ChatCompletionStream(
    platform::Context ctx, ChatRequest req) {
  auto body = requestBody(req, true);
  if (!body) co_return body.error().Wrap(kStreamTexts.marshal);
  BackendCall call{"POST",
                   endpoint_ + "/v1/chat/completions",
                   {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
                   nullptr,
                   std::move(*body)};
  ParserFactory newParser = [cancel = req.CancelCh, trailingUsage = req.StreamUsage](ChunkSink emit) {
    return NewVLLMStreamParser(cancel, std::move(emit), trailingUsage);
  };
  co_return co_await OpenStream(streamClient_, std::move(ctx), std::move(call), kStreamTexts, std::move(newParser));
}

platform::Awaitable<platform::Result<EmbeddingResponse>> VLLMAdapter::Embeddings(platform::Context ctx,
                                                                                 EmbeddingRequest req) {
  OJson body = OJson::object();
  body["model"] = req.Model;
  body["input"] = req.Input.Get();
  body["encoding_format"] = "float";
  if (req.Dimensions > 0) body["dimensions"] = req.Dimensions;
  if (!req.User.empty()) body["user"] = req.User;
  BackendCall call{"POST", endpoint_ + "/v1/embeddings", {{"Content-Type", "application/json"}}, &body, {}};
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

}  // namespace orvane::adapter
