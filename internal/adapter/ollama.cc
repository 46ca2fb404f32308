/*
 * Carries chat, streaming and embedding requests to an Ollama server and brings its answers back
 * in OpenAI's shape. OllamaChatBody checks the options, then translates messages, tools and
 * response format; CheckRequest and both chat calls go through it, so they refuse the same
 * requests. Whole answers and stream values are both read by parseValue; decodeResponse turns one
 * into a ChatResponse, while the stream parser emits pieces until it reaches its single terminal
 * chunk. A request body lives in the coroutine's frame, and the call holds a pointer to it.
 */
#include "internal/adapter/ollama.h"

#include <map>
#include <nlohmann/json.hpp>

#include "internal/adapter/backend.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/json.h"
#include "internal/platform/uuid.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using OJson = nlohmann::ordered_json;
using platform::Error;

// Each kind of exchange has its own set of texts, so that a message tells a failed chat from a
// failed stream or embeddings request.
constexpr ExchangeTexts kChatTexts{"marshal ollama request", "create ollama request", "ollama request failed",
                                   "ollama returned status", "decode ollama response"};
constexpr ExchangeTexts kStreamTexts{"marshal ollama stream request", "create ollama stream request",
                                     "ollama stream request failed", "ollama stream returned status", ""};
constexpr ExchangeTexts kEmbedTexts{"marshal ollama embeddings request", "create ollama embeddings request",
                                    "ollama embeddings request failed", "ollama embeddings returned status",
                                    "decode ollama embeddings response"};

Error notSupported(const std::string& what) { return Refused(what + " is not supported by ollama models"); }

// The base64 data of an image part, from its "image_url" ({"url": ...} or the
// URL itself). Only base64 data: URLs: the gateway fetches nothing.
platform::Result<std::string> imageData(const OJson& part, const std::string& path) {
  const auto it = part.find("image_url");
  const OJson* url = nullptr;
  if (it != part.end() && it->is_string()) url = &*it;
  // The key is tested before it is read because operator[] on a const nlohmann value requires the
  // key to exist.
  if (it != part.end() && it->is_object() && it->contains("url") && (*it)["url"].is_string()) url = &(*it)["url"];
  if (url == nullptr) return Refused(path + ".image_url: want an object with a url");
  const std::string& text = url->get_ref<const std::string&>();
  // The first comma ends the URL's header: data:image/png;base64,iVBO yields iVBO. The marker is
  // looked for in the header alone, so the same text within the data does not count.
  const std::size_t comma = text.find(',');
  if (!text.starts_with("data:") || comma == std::string::npos ||
      std::string_view(text).substr(0, comma).find(";base64") == std::string_view::npos) {
    return Refused(path + ".image_url: ollama models take only base64 data: URLs (the gateway fetches no images)");
  }
  return text.substr(comma + 1);
}

// Content parts: text parts joined into "content", images into "images".
Error putContent(OJson& out, const api::JsonValue& content, const std::string& path) {
  const OJson& v = content.Get();
  // Content that is neither an array nor a string, such as the null of a message that only calls
  // tools, becomes an empty string.
  if (!v.is_array()) {
    out["content"] = v.is_string() ? v.get<std::string>() : std::string();
    return Error();
  }
  std::string text;
  OJson images = OJson::array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const OJson& part = v[i];
    const std::string partPath = path + ".content[" + std::to_string(i) + "]";
    // A part that is no object, or has no text as its type, gets an empty type here and is refused
    // by the last branch below.
    const std::string type = part.is_object() && part.contains("type") && part["type"].is_string()
                                 ? part["type"].get<std::string>()
                                 : std::string();
    if (type == "text") {
      if (!part.contains("text") || !part["text"].is_string()) return Refused(partPath + ".text: want text");
      // The newline goes in once there is text before it, so parts "a" and "b" give "a\nb" and an
      // empty first part leaves no blank line at the start.
      if (!text.empty()) text += '\n';
      text += part["text"].get_ref<const std::string&>();
    } else if (type == "image_url") {
      auto data = imageData(part, partPath);
      if (!data) return data.error();
      images.push_back(std::move(*data));
    } else {
      return Refused(partPath + ".type: ollama models take text and image_url parts, not \"" + type + "\"");
    }
  }
  // "content" is set even when there were images alone, while "images" is left out when there were
  // none.
  out["content"] = std::move(text);
  if (!images.empty()) out["images"] = std::move(images);
  return Error();
}

// OpenAI's tool calls as Ollama takes them: arguments as an object rather
// than JSON text. Records each call's name by its id for the tool answers.
Error putToolCalls(OJson& out, const api::JsonValue& calls, const std::string& path,
                   std::map<std::string, std::string>& namesByID) {
  OJson translated = OJson::array();
  // The caller has checked that this is a non-empty array, so the loop may index it directly.
  const OJson& v = calls.Get();
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string callPath = path + ".tool_calls[" + std::to_string(i) + "]";
    const OJson& call = v[i];
    if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) {
      return Refused(callPath + ".function: want an object");
    }
    const OJson& fn = call["function"];
    const std::string name = fn.contains("name") && fn["name"].is_string() ? fn["name"].get<std::string>() : "";
    // Absent or null arguments stay an empty object, so "arguments" is present in each translated
    // call.
    OJson arguments = OJson::object();
    if (fn.contains("arguments")) {
      const OJson& a = fn["arguments"];
      if (a.is_string()) {
        // The text is parsed in order, so the arguments keep the member order the client sent: the
        // text {"b":1,"a":2} becomes an object with b still first.
        auto parsed = platform::json::ParseOrdered(a.get_ref<const std::string&>());
        if (!parsed || !parsed->is_object()) {
          return Refused(callPath + ".function.arguments: want the JSON text of an object");
        }
        arguments = std::move(*parsed);
      } else if (a.is_object()) {
        arguments = a;
      } else if (!a.is_null()) {
        return Refused(callPath + ".function.arguments: want the JSON text of an object");
      }
    }
    // Must run for each call before later messages are translated, since the tool answers look the
    // name up by this id. A repeated id takes the latest name.
    if (call.contains("id") && call["id"].is_string()) namesByID[call["id"].get<std::string>()] = name;
    OJson function = OJson::object();
    function["name"] = name;
    function["arguments"] = std::move(arguments);
    // The braces form a list of one pair that starts with a string, which nlohmann::json builds as
    // an object: {"function": {...}}. The call's id and type are not sent on.
    translated.push_back(OJson{{"function", std::move(function)}});
  }
  out["tool_calls"] = std::move(translated);
  return Error();
}

platform::Result<OJson> translateMessages(const std::vector<api::Message>& messages) {
  OJson out = OJson::array();
  // Filled as the messages are walked in order, so a tool answer finds its name when the call
  // stands in an earlier message, or in the same one.
  std::map<std::string, std::string> toolNames;  // call id -> function name
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const api::Message& m = messages[i];
    const std::string path = "messages[" + std::to_string(i) + "]";
    OJson msg = OJson::object();
    msg["role"] = m.Role;
    if (Error err = putContent(msg, m.Content, path); !err.ok()) return err;
    // An empty list is treated like no list, and the message then carries no "tool_calls".
    if (m.ToolCalls.IsArray() && !m.ToolCalls.Get().empty()) {
      if (Error err = putToolCalls(msg, m.ToolCalls, path, toolNames); !err.ok()) return err;
    }
    if (m.Role == "tool") {
      auto it = toolNames.find(m.ToolCallID);
      // An answer whose id matches no recorded call is still sent, just without a "tool_name".
      if (it != toolNames.end()) msg["tool_name"] = it->second;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// What the server cannot do, asked for: neutral values pass (SDKs send them).
Error checkOptions(const GenerationOptions& o) {
  // An option left unset takes its neutral value in value_or and passes. For parallel_tool_calls
  // neutral is true, so an explicit false is what gets refused.
  if (o.Logprobs.value_or(false)) return notSupported("logprobs");
  if (o.TopLogprobs.value_or(0) > 0) return notSupported("top_logprobs");
  if (!o.ParallelToolCalls.value_or(true)) return notSupported("parallel_tool_calls: false");
  const OJson& choice = o.ToolChoice.Get();
  // "required" or an object naming a function is refused; null, "auto" and "none" pass.
  // OllamaChatBody carries out "none" by leaving the tools out of the body.
  if (choice.is_object() || (choice.is_string() && choice != "auto" && choice != "none")) {
    return notSupported("a tool_choice that requires a tool call");
  }
  return Error();
}

// "format" for a response format: nullopt for none (or "text").
platform::Result<std::optional<OJson>> format(const api::JsonValue& responseFormat) {
  // Two levels of result: a refusal is the outer error, and an empty optional is a success that
  // means no "format" member. A value that is not an object has no type and ends as not supported.
  const OJson& v = responseFormat.Get();
  if (v.is_null()) return std::optional<OJson>();
  const std::string type = v.contains("type") && v["type"].is_string() ? v["type"].get<std::string>() : "";
  if (type == "text") return std::optional<OJson>();
  if (type == "json_object") return std::optional<OJson>("json");
  if (type == "json_schema") {
    const auto spec = v.find("json_schema");
    if (spec == v.end() || !spec->is_object() || !spec->contains("schema") || !(*spec)["schema"].is_object()) {
      return Refused("response_format.json_schema.schema: want an object");
    }
    // Ollama takes the bare schema, so the name and other members around it in "json_schema" are
    // dropped.
    return std::optional<OJson>((*spec)["schema"]);
  }
  return notSupported("response_format type \"" + type + "\"");
}

// One answer or stream value, as far as the adapter uses it.
struct Value {
  // The defaults stand for members the server left out or sent as null, so a value without "done"
  // is not the last one and missing counts are 0.
  std::string model;
  std::string content;
  std::string thinking;
  std::string doneReason;
  // An empty list is also stored as null, so a reader needs one is_null test to know whether there
  // are calls.
  json toolCalls;  // the message's, as the server sent them; null when none
  bool done = false;
  std::int64_t promptEvalCount = 0;
  std::int64_t evalCount = 0;
  // Set when the value itself reports an error; takeValue looks at it before done.
  std::optional<std::string> backendError;
};

platform::Result<Value> readValue(const json& doc) {
  Value v;
  // Each step runs only if the ones before it succeeded, so the error returned is the first one
  // met. A document that is null passes and leaves the defaults in place.
  Error err = ExpectObject(doc, "");
  if (err.ok()) err = ReadString(doc, "model", v.model, "");
  if (err.ok()) err = ReadBool(doc, "done", v.done, "");
  if (err.ok()) err = ReadString(doc, "done_reason", v.doneReason, "");
  if (err.ok()) err = ReadInt(doc, "prompt_eval_count", v.promptEvalCount, "");
  if (err.ok()) err = ReadInt(doc, "eval_count", v.evalCount, "");
  if (!err.ok()) return err;
  auto message = ReadObject(doc, "message", "");
  if (!message) return message.error();
  if (*message != nullptr) {
    // The role is not used, but one of the wrong type still makes the value fail.
    err = CheckString(**message, "role", "message");
    if (err.ok()) err = ReadString(**message, "content", v.content, "message");
    if (err.ok()) err = ReadString(**message, "thinking", v.thinking, "message");
    if (!err.ok()) return err;
    auto calls = ReadArray(**message, "tool_calls", "message");
    if (!calls) return calls.error();
    // Copied, because the pointer refers into doc, which in parseValue is a local that is gone
    // once the Value is returned.
    if (*calls != nullptr && !(*calls)->empty()) v.toolCalls = **calls;
  }
  v.backendError = BackendErrorMessage(doc);
  return v;
}

platform::Result<Value> parseValue(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  return readValue(*doc);
}

std::string newCallID() {
  std::string id = "call_";
  for (char c : platform::NewUUID()) {
    // The limit is the five characters of the prefix plus 24 more. A UUID's text has 32 digits
    // besides its dashes, so the id comes to 29 characters and the last eight digits are dropped.
    if (c != '-' && id.size() < 5 + 24) id.push_back(c);
  }
  return id;
}

// The server's tool calls in OpenAI's shape, numbered from `firstIndex` when
// `indexed` (stream deltas carry their index).
platform::Result<api::JsonValue> openAIToolCalls(const json& calls, std::int64_t firstIndex, bool indexed) {
  OJson out = OJson::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string path = "message.tool_calls[" + std::to_string(i) + "]";
    const json& call = calls[i];
    std::string name;
    Error err = ExpectObject(call, path);
    // An error from ExpectObject is put into the same kind of result as ReadObject's, so one test
    // below covers both. A null call passes ExpectObject and is then refused for its missing
    // function.
    auto fn = err.ok() ? ReadObject(call, "function", path) : platform::Result<const json*>(err);
    if (!fn) return fn.error();
    if (*fn == nullptr) return Error::New("\"" + path + ".function\": missing");
    err = ReadString(**fn, "name", name, path + ".function");
    if (!err.ok()) return err;
    // Arguments arrive as an object; OpenAI's clients expect its JSON text.
    std::string arguments = "{}";
    // The value is written out whatever its type, so {"city":"Oslo"} becomes that same text inside
    // a string. Without arguments the text is {}, which clients can still parse.
    if (const auto a = (*fn)->find("arguments"); a != (*fn)->end() && !a->is_null()) {
      auto text = platform::json::Marshal(*a);
      if (!text) return text.error();
      arguments = std::move(*text);
    }
    OJson function = OJson::object();
    function["arguments"] = std::move(arguments);
    function["name"] = std::move(name);
    OJson entry = OJson::object();
    entry["function"] = std::move(function);
    // The id is made here for each call; one sent by the server is not read.
    entry["id"] = newCallID();
    // With firstIndex 2, the second call of this value gets index 3.
    if (indexed) entry["index"] = firstIndex + static_cast<std::int64_t>(i);
    entry["type"] = "function";
    out.push_back(std::move(entry));
  }
  return api::JsonValue(std::move(out));
}

std::string finishReason(const std::string& doneReason, bool calledTools) {
  // Calls outrank the server's reason, so an answer that called tools and also hit its length
  // limit reports "tool_calls". Reasons other than "length" become "stop".
  if (calledTools) return "tool_calls";
  if (doneReason == "length") return "length";
  return "stop";
}

// A whole answer.
platform::Result<ChatResponse> decodeResponse(std::string_view text) {
  auto value = parseValue(text);
  if (!value) return value.error();
  ChatResponse out;
  out.Content = std::move(value->content);
  out.ReasoningContent = std::move(value->thinking);
  if (!value->toolCalls.is_null()) {
    auto calls = openAIToolCalls(value->toolCalls, 0, false);
    if (!calls) return calls.error();
    out.ToolCalls = std::move(*calls);
  }
  // Must follow the translation above, since the presence of ToolCalls decides the reason.
  out.FinishReason = finishReason(value->doneReason, !out.ToolCalls.IsNull());
  out.InputTokens = value->promptEvalCount;
  out.OutputTokens = value->evalCount;
  out.ActualModel = std::move(value->model);
  return out;
}

// OllamaStreamParser reads the JSON values of a stream as they are fed; the
// value with "done": true ends it.
//
// Not thread-safe; owned by its stream.
class OllamaStreamParser final : public StreamParser {
 public:
  OllamaStreamParser(std::stop_token cancel, ChunkSink emit) : cancel_(std::move(cancel)), emit_(std::move(emit)) {}

  bool Feed(std::string_view bytes) override {
    // Once the terminal chunk is set, further bytes are ignored; false tells the caller that the
    // stream needs no more.
    if (last_) return false;
    values_.Feed(bytes);
    return takeValues();
  }

  StreamChunk End(Error bodyError) override {
    // A chunk already reached outranks a body error, so a connection that fails after the done
    // value does not turn a finished stream into a failed one.
    if (!last_ && !bodyError.ok()) last_ = ErrorChunk(bodyError.Wrap("decode stream chunk"));
    if (!last_) {
      values_.End();
      // takeValues returns false only after setting last_, so in both cases last_ holds a chunk at
      // the return below. A body that ends without a done value is reported as "stop", with no
      // counts passed.
      if (takeValues()) last_ = EndChunk("stop");
    }
    return *last_;
  }

 private:
  // Handles the values framed so far; false once the stream has reached its
  // terminal chunk, kept in last_.
  bool takeValues() {
    for (;;) {
      auto text = values_.Next();
      if (!text) {
        last_ = ErrorChunk(text.error().Wrap("decode stream chunk"));
        return false;
      }
      // The outer result fails when the text cannot be split into values; an empty inner optional
      // means that no further value is ready yet.
      if (!*text) return true;
      last_ = takeValue(**text);
      // Values that follow the terminal one in the same bytes are left unread.
      if (last_) return false;
    }
  }

  // The terminal chunk the value reaches, if it reaches one.
  std::optional<StreamChunk> takeValue(std::string_view text) {
    // The order of the checks sets which ending wins: a value that cannot be read, then
    // cancellation, then an error reported by the server, then done. A value with both an error
    // and "done": true therefore ends the stream as failed.
    auto value = parseValue(text);
    if (!value) return ErrorChunk(value.error().Wrap("decode stream chunk"));
    // The value just read is dropped when the task was cancelled meanwhile.
    if (cancel_.stop_requested()) return CancelChunk();
    if (value->backendError) return ErrorChunk(Error::New("backend stream error: " + *value->backendError));
    // The done value closes the stream; what it carries besides counts is not
    // relayed.
    if (value->done) {
      // The calls came in earlier values, so the running count, not this value's own list, decides
      // between "tool_calls" and the server's reason.
      return EndChunk(finishReason(value->doneReason, calls_ > 0), value->promptEvalCount, value->evalCount);
    }
    StreamPiece piece{std::move(value->content), std::move(value->thinking), api::JsonValue()};
    if (!value->toolCalls.is_null()) {
      // Indexes run on across values: two calls in one value get 0 and 1, and a call in the next
      // gets 2. The count is raised after the translation, which needs the old one as its start.
      auto translated = openAIToolCalls(value->toolCalls, calls_, true);
      if (!translated) return ErrorChunk(translated.error().Wrap("decode stream chunk"));
      calls_ += static_cast<std::int64_t>(value->toolCalls.size());
      piece.ToolCalls = std::move(*translated);
    }
    // A value with no text, thinking or calls emits nothing, and the stream goes on.
    if (!piece.Empty() && !emit_(std::move(piece))) {
      return CancelChunk();  // abandoned: nobody reads it
    }
    return std::nullopt;
  }

  // Constant after construction.
  const std::stop_token cancel_;
  // Returns false when the reader has gone, which ends the stream as cancelled.
  const ChunkSink emit_;

  // Holds the fed bytes between calls, so a value may be spread over several of them.
  ValueSplitter values_;
  std::int64_t calls_ = 0;  // tool calls relayed so far: the next one's index
  std::optional<StreamChunk> last_;  // the terminal chunk, once reached
};

platform::Result<EmbeddingResponse> decodeEmbeddings(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return doc.error();
  EmbeddingResponse out;
  Error err = ExpectObject(*doc, "");
  if (err.ok()) err = ReadString(*doc, "model", out.ActualModel, "");
  if (err.ok()) err = ReadInt(*doc, "prompt_eval_count", out.PromptTokens, "");
  if (!err.ok()) return err;
  auto list = ReadArray(*doc, "embeddings", "");
  if (!list) return list.error();
  // Unlike the members above, the list is required: absent or null is an error, while an empty
  // list succeeds with no vectors.
  if (*list == nullptr) return Error::New("\"embeddings\": missing");
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    // The index goes into the path, so a bad second vector is reported under embeddings[1].
    auto vector = ReadNumbers((**list)[i], "embeddings[" + std::to_string(i) + "]");
    if (!vector) return vector.error();
    out.Vectors.push_back(std::move(*vector));
  }
  return out;
}

// keep_alive as a Go duration text ("300s"): a bare number's unit is a
// convention of the reader, the text names its unit.
std::string keepAlive(std::int64_t seconds) { return std::to_string(seconds) + "s"; }

}  // namespace

platform::Result<OJson> OllamaChatBody(const ChatRequest& req, bool stream) {
  // All three steps that can refuse come before the body is built, and their order decides which
  // refusal a request with several problems gets.
  if (Error err = checkOptions(req.Options); !err.ok()) return err;
  auto messages = translateMessages(req.Messages);
  if (!messages) return messages.error();
  auto responseFormat = format(req.Options.ResponseFormat);
  if (!responseFormat) return responseFormat.error();

  OJson body = ChatRequestBody(req, stream, std::move(*messages));
  const GenerationOptions& o = req.Options;
  auto options = OJson::object();
  // Settings the client left out are not written, so the server's or the model's own defaults
  // apply. For the plain integers, 0 or less counts as left out.
  if (req.Temperature) options["temperature"] = *req.Temperature;
  if (req.TopP) options["top_p"] = *req.TopP;
  if (req.MaxTokens > 0) options["num_predict"] = req.MaxTokens;
  // Ollama takes a list, so a single "END" is sent as ["END"].
  if (o.Stop.IsString()) options["stop"] = OJson::array({o.Stop.Get()});
  if (o.Stop.IsArray()) options["stop"] = o.Stop.Get();
  if (o.Seed) options["seed"] = *o.Seed;
  if (o.PresencePenalty) options["presence_penalty"] = *o.PresencePenalty;
  if (o.FrequencyPenalty) options["frequency_penalty"] = *o.FrequencyPenalty;
  if (o.TopK) options["top_k"] = *o.TopK;
  if (o.MinP) options["min_p"] = *o.MinP;
  if (o.RepetitionPenalty) options["repeat_penalty"] = *o.RepetitionPenalty;
  if (req.ContextWindow > 0) options["num_ctx"] = req.ContextWindow;
  // Written even when nothing was set, as an empty object.
  body["options"] = std::move(options);
  // 300 becomes "300s"; for 0 or less the member is left out.
  if (req.KeepAliveSeconds > 0) body["keep_alive"] = keepAlive(req.KeepAliveSeconds);
  if (o.Tools.IsArray() && !o.Tools.Get().empty() && o.ToolChoice.Get() != "none") body["tools"] = o.Tools.Get();
  // The first star reaches the optional, which is empty when no format was asked for; the second
  // reaches the value to move.
  if (*responseFormat) body["format"] = std::move(**responseFormat);
  return body;
}

// The two clients differ in buffer size alone: one serves whole answers, embeddings, health checks
// and model lists, the other the streams. Request paths are appended straight to the trimmed
// endpoint.
OllamaAdapter::OllamaAdapter(std::string endpoint, std::chrono::milliseconds clientTimeout,
                             std::chrono::milliseconds connectTimeout)
    : endpoint_(TrimEndpoint(endpoint)),
      httpClient_(platform::LoopHTTPClient::Options{clientTimeout, platform::LoopHTTPClient::kDefaultBufferSize,
                                                    connectTimeout}),
      streamClient_(platform::LoopHTTPClient::Options{clientTimeout, platform::LoopHTTPClient::kStreamBufferSize,
                                                      connectTimeout}) {}

std::unique_ptr<OllamaAdapter> NewOllamaAdapter(const std::string& endpoint,
                                                std::chrono::milliseconds clientTimeout,
                                                std::chrono::milliseconds connectTimeout) {
  return std::make_unique<OllamaAdapter>(endpoint, clientTimeout, connectTimeout);
}

// Does nothing and reports success. A running stream is stopped through the request's CancelCh,
// which the parser watches, not through this call.
Error OllamaAdapter::Cancel(const std::string&) { return Error(); }

Error OllamaAdapter::CheckRequest(const ChatRequest& req) const {
  // Builds the whole body and throws it away, so it refuses exactly what the chat calls would. The
  // stream flag plays no part in any refusal.
  auto body = OllamaChatBody(req, req.Stream);
  return body ? Error() : body.error();
}

platform::Awaitable<platform::Result<ChatResponse>> OllamaAdapter::ChatCompletion(platform::Context ctx,
                                                                                 ChatRequest req) {
  auto body = OllamaChatBody(req, false);
  if (!body) co_return body.error();
  // The call points at body in this coroutine's frame. Awaiting here, rather than returning the
  // inner awaitable, keeps that frame alive until the exchange is over.
  BackendCall call{"POST", endpoint_ + "/api/chat", {{"Content-Type", "application/json"}}, &*body, {}};
  co_return co_await FetchAnswer(httpClient_, std::move(ctx), std::move(call), kChatTexts, decodeResponse);
}

platform::Awaitable<platform::Result<std::unique_ptr<ChunkStream>>> OllamaAdapter::ChatCompletionStream(
    platform::Context ctx, ChatRequest req) {
  auto body = OllamaChatBody(req, true);
  if (!body) co_return body.error();
  BackendCall call{"POST", endpoint_ + "/api/chat", {{"Content-Type", "application/json"}}, &*body, {}};
  // The token is captured by copy, so the factory holds no reference to req, which belongs to this
  // coroutine.
  ParserFactory newParser = [cancel = req.CancelCh](ChunkSink emit) {
    return NewOllamaStreamParser(cancel, std::move(emit));
  };
  co_return co_await OpenStream(streamClient_, std::move(ctx), std::move(call), kStreamTexts, std::move(newParser));
}

platform::Awaitable<platform::Result<EmbeddingResponse>> OllamaAdapter::Embeddings(platform::Context ctx,
                                                                                   EmbeddingRequest req) {
  const OJson& input = req.Input.Get();
  // A text or a list made up of texts passes, an empty list included; lists of token numbers,
  // which OpenAI's API also allows, are refused.
  bool texts = input.is_string();
  if (input.is_array()) {
    texts = true;
    for (const OJson& item : input) texts = texts && item.is_string();
  }
  if (!texts) co_return Refused("input: ollama models take a text or a list of texts");
  OJson body = OJson::object();
  body["model"] = req.Model;
  body["input"] = input;
  if (req.Dimensions > 0) body["dimensions"] = req.Dimensions;
  // The context window is the one option sent for embeddings, so "options" is left out entirely
  // without it, unlike in a chat body.
  if (req.ContextWindow > 0) body["options"] = OJson{{"num_ctx", req.ContextWindow}};
  if (req.KeepAliveSeconds > 0) body["keep_alive"] = keepAlive(req.KeepAliveSeconds);
  BackendCall call{"POST", endpoint_ + "/api/embed", {{"Content-Type", "application/json"}}, &body, {}};
  co_return co_await FetchAnswer(httpClient_, std::move(ctx), std::move(call), kEmbedTexts, decodeEmbeddings);
}

platform::Awaitable<Error> OllamaAdapter::HealthCheck(platform::Context ctx) {
  // Asks for the model list, the same path ListModels reads, so a health check runs no model.
  return CheckHealth(httpClient_, std::move(ctx), endpoint_ + "/api/tags");
}

platform::Awaitable<platform::Result<std::vector<ModelInfo>>> OllamaAdapter::ListModels(platform::Context ctx) {
  return FetchModelList(httpClient_, std::move(ctx), endpoint_ + "/api/tags", "models", "name", nullptr);
}

std::unique_ptr<StreamParser> NewOllamaStreamParser(std::stop_token cancel, ChunkSink emit) {
  // A parser serves one stream: its terminal chunk stays set and its call count is not reset, so
  // each stream needs a new one.
  return std::make_unique<OllamaStreamParser>(std::move(cancel), std::move(emit));
}

}  // namespace orvane::adapter
