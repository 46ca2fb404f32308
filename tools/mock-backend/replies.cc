/*
 * Builds the JSON values of both protocols from a parsed request and a Behaviour, without any I/O.
 * PlanReply settles a protocol-neutral Reply: text and reasoning cut into pieces, tool calls,
 * finish reason and token counts. The two Answer functions join that into one value, while the two
 * Stream functions spread it over opening, pieces and closing, to be sent in that order.
 * Embeddings go another way: ReadEmbeddingRequest validates the input, and each vector is then
 * computed from its text and the dimension count alone.
 */
#include "tools/mock-backend/replies.h"

#include <chrono>

#include "internal/platform/uuid.h"

namespace orvane::mock {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Constants instead of the clock keep Ollama answers the same from run to run; a stream's last
// value is stamped one second after the others.
constexpr const char* kOllamaCreatedAt = "2024-05-01T10:00:00.000000Z";
constexpr const char* kOllamaDoneAt = "2024-05-01T10:00:01.000000Z";

// The member `key` of `v`, or null when `v` is no object or lacks it.
const json* member(const json& v, const char* key) {
  // The result points into `v`, so `v` must outlive it; don't pass a temporary.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool isTrue(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Accepts null, so it can wrap member() directly; a value of another type is treated like a
// missing one.
std::string stringOr(const json* v, std::string fallback) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// A message's text: its string content, or its text parts joined.
std::string contentText(const json& message) {
  // Parts of other types are skipped and nothing is put between texts: "a", an image, "b" gives
  // "ab". Null content gives an empty text.
  const json* content = member(message, "content");
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const json& part : *content) {
      if (stringOr(member(part, "type"), "") == "text") text += stringOr(member(part, "text"), "");
    }
  }
  return text;
}

const json& messagesOf(const json& request) {
  // Static because a reference is returned: without a message array the callers loop over this
  // empty one. Otherwise the reference points into `request`.
  static const json empty = json::array();
  const json* m = member(request, "messages");
  return m != nullptr && m->is_array() ? *m : empty;
}

std::string lastUserText(const json& request) {
  std::string text;
  for (const json& m : messagesOf(request)) {
    // Overwritten at each user message, so the last one wins, even if it holds no text.
    if (stringOr(member(m, "role"), "") == "user") text = contentText(m);
  }
  return text;
}

// Lets PlanReply answer in text once a tool has replied; otherwise a client that runs tools in a
// loop would be asked for calls without end.
bool lastIsToolAnswer(const json& request) {
  const json& messages = messagesOf(request);
  return !messages.empty() && stringOr(member(messages.back(), "role"), "") == "tool";
}

// A rough count of four bytes to a token, and at least 1: 0 bytes give 1, 10 bytes give 3.
std::int64_t tokensOf(std::size_t chars) { return static_cast<std::int64_t>(chars / 4 + 1); }

std::int64_t promptTokens(const json& request) {
  std::size_t chars = 0;
  for (const json& m : messagesOf(request)) chars += contentText(m).size();
  return tokensOf(chars);
}

std::vector<std::string> splitPieces(const std::string& text, int pieces) {
  std::vector<std::string> out;
  if (pieces < 1) pieces = 1;
  const std::size_t n = static_cast<std::size_t>(pieces);
  // Rounded up, so there are at most `pieces` parts but sometimes fewer: 10 bytes in 4 give 3, 3,
  // 3 and 1, while 5 bytes in 4 give 2, 2 and 1. An empty text gives no parts.
  const std::size_t size = (text.size() + n - 1) / n;
  for (std::size_t i = 0; i < text.size() && size > 0; i += size) out.push_back(text.substr(i, size));
  return out;
}

// `text` in two halves, cut between whole UTF-8 characters.
std::pair<std::string, std::string> halves(const std::string& text) {
  // {"city":"Paris"} has 16 bytes and splits after the colon. The loop steps back over
  // continuation bytes, so a lone two-byte character yields an empty first half and a whole second
  // one.
  std::size_t cut = text.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), text.substr(cut)};
}

// The name of the i-th call: the request's tools in turn.
std::string toolName(const json& request, std::size_t i) {
  const json* tools = member(request, "tools");
  if (tools == nullptr || !tools->is_array() || tools->empty()) return "get_weather";
  // With tools a and b, three calls are named a, b, a. An entry without a function name falls back
  // to get_weather.
  const json& tool = (*tools)[i % tools->size()];
  const json* function = member(tool, "function");
  return stringOr(function != nullptr ? member(*function, "name") : nullptr, "get_weather");
}

long nowSeconds() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

ordered_json openAIUsage(const Reply& r) {
  return {{"prompt_tokens", r.promptTokens},
          {"total_tokens", r.promptTokens + r.completionTokens},
          {"completion_tokens", r.completionTokens}};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

ordered_json openAIToolCalls(const Reply& r) {
  ordered_json calls = ordered_json::array();
  for (const ToolCall& c : r.toolCalls) {
    // OpenAI carries the arguments as a string of JSON text; ollamaToolCalls below passes the
    // parsed value instead. That is why a ToolCall holds both forms.
    calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.argumentsText}}}});
  }
  return calls;
}

ordered_json ollamaToolCalls(const Reply& r) {
  ordered_json calls = ordered_json::array();
  for (const ToolCall& c : r.toolCalls) calls.push_back({{"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  return calls;
}

// PlanReply sets the finish reason to OpenAI's "tool_calls" when there are calls; for Ollama that
// becomes "stop".
std::string ollamaDoneReason(const Reply& r) { return r.toolCalls.empty() ? r.finishReason : "stop"; }

ordered_json ollamaValue(const Reply& r, ordered_json message) {
  return {{"model", r.model}, {"created_at", kOllamaCreatedAt}, {"message", std::move(message)}, {"done", false}};
}

ordered_json ollamaMessage(std::string content) {
  return {{"role", "assistant"}, {"content", std::move(content)}};
}

// A hash that spreads consecutive inputs well (splitmix64's finaliser).
std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps modulo 2^64 by definition, which this relies on for equal results
  // everywhere.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// The Behaviour chooses the content; the request supplies the model name, the logprobs and
// include_usage flags, the tool names and the text to echo. The model is returned as the client
// wrote it, switches included, such as "m?pieces=2".
Reply PlanReply(const json& request, const Behaviour& b) {
  Reply r;
  r.model = stringOr(member(request, "model"), "");
  r.finishReason = b.finishReason;
  r.usage = b.usage;
  r.usageInFinish = b.usageInFinish;
  r.logprobs = isTrue(member(request, "logprobs"));
  const json* options = member(request, "stream_options");
  r.includeUsage = options != nullptr && isTrue(member(*options, "include_usage"));
  r.reasoningPieces = splitPieces(b.reasoning, b.pieces);
  // Completion tokens are counted in pieces, not by tokensOf: four reasoning pieces and two tool
  // calls make 4 + 2 * 2 = 8.
  std::int64_t out = static_cast<std::int64_t>(r.reasoningPieces.size());
  if (b.toolCalls >= 1 && !lastIsToolAnswer(request)) {
    ordered_json args = ordered_json::parse(b.toolArgs, nullptr, false);
    // Arguments that are not valid JSON are kept as a plain string, so malformed calls can be
    // played too.
    if (args.is_discarded()) args = b.toolArgs;
    for (int i = 0; i < b.toolCalls; ++i) {
      const auto n = static_cast<std::size_t>(i);
      r.toolCalls.push_back({"call_mock_" + std::to_string(i), toolName(request, n), args, b.toolArgs});
    }
    // Replaces the configured finish reason whenever calls are sent.
    r.finishReason = "tool_calls";
    out += 2 * b.toolCalls;  // the arguments go out in two pieces each
  } else {
    // Echo wins over numbered words, and those win over the fixed reply.
    const std::string text =
        b.echo ? lastUserText(request) : b.numberedWords > 0 ? NumberedWords(b.numberedWords) : b.reply;
    r.textPieces = splitPieces(text, b.pieces);
    out += static_cast<std::int64_t>(r.textPieces.size());
  }
  if (r.usage) {
    r.promptTokens = promptTokens(request);
    r.completionTokens = out;
  }
  return r;
}

ordered_json OpenAIAnswer(const Reply& r) {
  ordered_json message = {{"role", "assistant"}};
  if (!r.reasoningPieces.empty()) message["reasoning_content"] = joined(r.reasoningPieces);
  // With tool calls the content is an explicit null, while "tool_calls" is present in both cases,
  // as an empty array when there are none.
  if (r.toolCalls.empty()) message["content"] = joined(r.textPieces);
  else message["content"] = nullptr;
  message["tool_calls"] = openAIToolCalls(r);
  ordered_json logprobs = nullptr;
  if (r.logprobs) {
    // A fixed sample entry, unrelated to the answer's text; the bytes are the ASCII codes of
    // "Hello".
    logprobs = {{"content", ordered_json::array({ordered_json{{"token", "Hello"},
                                                              {"logprob", -0.25},
                                                              {"bytes", {72, 101, 108, 108, 111}},
                                                              {"top_logprobs", ordered_json::array()}}})}};
  }
  ordered_json v;
  v["id"] = "chatcmpl-" + platform::NewUUID().substr(0, 8);
  v["object"] = "chat.completion";
  v["created"] = nowSeconds();
  v["model"] = r.model;
  v["choices"] = ordered_json::array({ordered_json{{"index", 0},
                                                   {"message", std::move(message)},
                                                   {"logprobs", std::move(logprobs)},
                                                   {"finish_reason", r.finishReason},
                                                   {"stop_reason", nullptr}}});
  if (r.usage) v["usage"] = openAIUsage(r);
  v["prompt_logprobs"] = nullptr;
  return v;
}

ordered_json OllamaAnswer(const Reply& r) {
  ordered_json message = ollamaMessage(joined(r.textPieces));
  // The same reasoning that OpenAIAnswer calls "reasoning_content". It and "tool_calls" are left
  // out when empty.
  if (!r.reasoningPieces.empty()) message["thinking"] = joined(r.reasoningPieces);
  if (!r.toolCalls.empty()) message["tool_calls"] = ollamaToolCalls(r);
  ordered_json v;
  v["model"] = r.model;
  v["created_at"] = kOllamaCreatedAt;
  v["message"] = std::move(message);
  v["done_reason"] = ollamaDoneReason(r);
  v["done"] = true;
  v["total_duration"] = 123456789;
  v["load_duration"] = 1234567;
  if (r.usage) {
    v["prompt_eval_count"] = r.promptTokens;
    v["prompt_eval_duration"] = 2345678;
    v["eval_count"] = r.completionTokens;
  }
  v["eval_duration"] = 3456789;
  return v;
}

StreamValues OpenAIStream(const Reply& r) {
  // Taken once and captured by the lambdas below, because the chunks of one stream must share
  // their id and creation time.
  const std::string id = "chatcmpl-" + platform::NewUUID().substr(0, 8);
  const long created = nowSeconds();
  auto chunk = [&](ordered_json choices) {
    return ordered_json{{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", r.model},
                        {"choices", std::move(choices)}};
  };
  auto deltaChunk = [&](ordered_json delta, ordered_json finish) {
    return chunk(ordered_json::array(
        {ordered_json{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}}}));
  };

  StreamValues s;
  // Kept apart from the pieces, so the role chunk does not count towards fail_after.
  s.opening.push_back(deltaChunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  for (const std::string& p : r.reasoningPieces) s.pieces.push_back(deltaChunk({{"reasoning_content", p}}, nullptr));
  for (std::size_t i = 0; i < r.toolCalls.size(); ++i) {
    const ToolCall& c = r.toolCalls[i];
    // A call takes three pieces: id and name with empty arguments, then the two halves of the
    // argument text. The halves carry only the index, by which a client matches them to the call
    // and appends them.
    s.pieces.push_back(deltaChunk(
        {{"tool_calls", ordered_json::array({ordered_json{{"index", i},
                                                          {"id", c.id},
                                                          {"type", "function"},
                                                          {"function", {{"name", c.name}, {"arguments", ""}}}}})}},
        nullptr));
    const auto [first, second] = halves(c.argumentsText);
    for (const std::string& piece : {first, second}) {
      s.pieces.push_back(deltaChunk(
          {{"tool_calls", ordered_json::array({ordered_json{{"index", i}, {"function", {{"arguments", piece}}}}})}},
          nullptr));
    }
  }
  for (const std::string& p : r.textPieces) s.pieces.push_back(deltaChunk({{"content", p}}, nullptr));

  // An empty delta with a finish reason ends the choice; the chunks before it have a null reason.
  ordered_json finish = deltaChunk(ordered_json::object(), r.finishReason);
  if (r.usage && r.usageInFinish) finish["usage"] = openAIUsage(r);
  s.closing.push_back(std::move(finish));
  // Independent of usageInFinish: with both set, the counts appear on the finish chunk and again
  // on this one, which has no choices. A client must therefore not assume that choices[0] exists.
  if (r.usage && r.includeUsage) {
    ordered_json tail = chunk(ordered_json::array());
    tail["usage"] = openAIUsage(r);
    s.closing.push_back(std::move(tail));
  }
  return s;
}

StreamValues OllamaStream(const Reply& r) {
  StreamValues s;
  for (const std::string& p : r.reasoningPieces) {
    ordered_json message = ollamaMessage("");
    message["thinking"] = p;
    s.pieces.push_back(ollamaValue(r, std::move(message)));
  }
  // All calls travel whole in one piece, so fail_after counts differ by protocol: two calls are
  // six pieces in OpenAIStream but one here. The completion count stays the same.
  if (!r.toolCalls.empty()) {
    ordered_json message = ollamaMessage("");
    message["tool_calls"] = ollamaToolCalls(r);
    s.pieces.push_back(ollamaValue(r, std::move(message)));
  }
  for (const std::string& p : r.textPieces) s.pieces.push_back(ollamaValue(r, ollamaMessage(p)));

  // The value with "done" true ends an Ollama stream; its message is empty because the text has
  // already gone out.
  ordered_json done = {{"model", r.model},        {"created_at", kOllamaDoneAt},
                       {"message", ollamaMessage("")}, {"done_reason", ollamaDoneReason(r)},
                       {"done", true},            {"total_duration", 123456789}};
  if (r.usage) {
    done["prompt_eval_count"] = r.promptTokens;
    done["eval_count"] = r.completionTokens;
  }
  s.closing.push_back(std::move(done));
  return s;
}

ordered_json ErrorBody(bool ollama, int status, const std::string& message) {
  if (ollama) return {{"error", message}};
  // The type follows the status: 429 gives "BadRequestError", 503 gives "server_error".
  return {{"object", "error"}, {"message", message}, {"type", status < 500 ? "BadRequestError" : "server_error"},
          {"code", status}};
}

// Sent after the stream has started with status 200, so the failure can show only in the body.
ordered_json StreamErrorValue(bool ollama) {
  if (ollama) return {{"error", "mock stream failure"}};
  return {{"error", {{"message", "mock stream failure"}, {"type", "server_error"}, {"code", 500}}}};
}

platform::Result<EmbeddingRequest> ReadEmbeddingRequest(const json& body, bool ollama) {
  EmbeddingRequest req;
  req.model = stringOr(member(body, "model"), "");
  const json* input = member(body, "input");
  if (input != nullptr && input->is_string()) {
    req.inputs.push_back(input->get<std::string>());
  } else if (input != nullptr && input->is_array() && !input->empty()) {
    for (const json& text : *input) {
      if (!text.is_string()) return platform::Error::New("input must be a text or an array of texts");
      req.inputs.push_back(text.get<std::string>());
    }
  } else {
    return platform::Error::New("input must be a text or an array of texts");
  }
  if (const json* dims = member(body, "dimensions"); dims != nullptr && !dims->is_null()) {
    // The type test must come first, since get<long>() throws on a string. The upper limit also
    // bounds the size of the answer.
    if (!dims->is_number_integer() || dims->get<long>() < 1 || dims->get<long>() > 4096) {
      return platform::Error::New("dimensions must be an integer from 1 to 4096");
    }
    req.dimensions = dims->get<int>();
  }
  if (!ollama) {
    const json* format = member(body, "encoding_format");
    // Null counts as absent. Other formats, such as "base64", are refused because OpenAIEmbeddings
    // writes vectors as arrays of numbers.
    if (format != nullptr && !format->is_null() && !(format->is_string() && format->get<std::string>() == "float")) {
      return platform::Error::New("this server answers encoding_format \"float\" only");
    }
  }
  return req;
}

std::vector<double> EmbeddingVector(std::string_view text, int dimensions) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  // Without the cast, a byte above 127 would be sign-extended where char is signed, and the same
  // text would hash differently between platforms.
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  std::vector<double> v;
  for (int j = 0; j < dimensions; ++j) {
    // The remainder 0..512 becomes -256..256, so values lie in -1..1: 384 gives 128 / 256 = 0.5.
    // Dividing by a power of two is exact in a double. Each value depends only on the text and j,
    // so a shorter vector is a prefix of a longer one.
    const auto k = static_cast<int>(mix(h + static_cast<std::uint64_t>(j)) % 513) - 256;
    v.push_back(k / 256.0);
  }
  return v;
}

namespace {

std::int64_t embeddingTokens(const EmbeddingRequest& req) {
  std::int64_t n = 0;
  // Rounded text by text, unlike promptTokens: three texts of 2 bytes count 3 here, while three
  // such messages count 2 there.
  for (const std::string& text : req.inputs) n += tokensOf(text.size());
  return n;
}

}  // namespace

ordered_json OpenAIEmbeddings(const EmbeddingRequest& req) {
  ordered_json data = ordered_json::array();
  for (std::size_t i = 0; i < req.inputs.size(); ++i) {
    // Vectors are in input order and "index" names the input; duplicate texts get equal vectors.
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", EmbeddingVector(req.inputs[i], req.dimensions)}});
  }
  const std::int64_t n = embeddingTokens(req);
  return {{"object", "list"}, {"data", std::move(data)}, {"model", req.model},
          {"usage", {{"prompt_tokens", n}, {"total_tokens", n}}}};
}

ordered_json OllamaEmbeddings(const EmbeddingRequest& req) {
  ordered_json vectors = ordered_json::array();
  for (const std::string& text : req.inputs) vectors.push_back(EmbeddingVector(text, req.dimensions));
  // The durations are fixed sample values; only the count depends on the input.
  return {{"model", req.model},         {"embeddings", std::move(vectors)}, {"total_duration", 14143917},
          {"load_duration", 1019500},   {"prompt_eval_count", embeddingTokens(req)}};
}

}  // namespace orvane::mock
