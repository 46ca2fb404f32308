#include "pkg/api/codec.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "internal/platform/base64.h"
#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/platform/json_fast_parse.h"
#include "internal/platform/json_writer.h"

namespace orvane::api {
namespace {

using OJson = nlohmann::ordered_json;
using platform::Error;

template <class J>
const char* kindName(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number";
    case J::value_t::string: return "text";
    case J::value_t::array: return "list";
    case J::value_t::object: return "object";
    default: return "value";
  }
}

template <class J>
Error typeError(const std::string& path, const J& got, const char* want) {
  return Error::New(path + ": got " + kindName(got) + ", want " + want);
}

// The member filling the field `key` of `obj`: the exact key when present,
// else the first key (in byte order) equal to it but for ASCII letter case.
template <class J>
J* findField(J& obj, std::string_view key) {
  auto& members = obj.template get_ref<typename J::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  J* found = nullptr;
  const std::string* foundName = nullptr;
  for (auto& [name, value] : members) {
    if (!platform::EqualFoldASCII(name, key)) continue;
    if (foundName == nullptr || name < *foundName) {
      found = &value;
      foundName = &name;
    }
  }
  return found;
}

template <class J, class T, class ReadFn>
Error readList(J& v, const std::string& path, std::vector<T>& out, ReadFn read);

// Reads the fields of one JSON object into a record. Remembers the first
// failure; every read after it does nothing, so a record reader is a plain
// list of field reads followed by Err(). Values are moved out of the parsed
// document, which the decoder owns and discards afterwards. J is
// nlohmann::json, or nlohmann::ordered_json where values passed on keep the
// client's member order.
template <class J>
class FieldReader {
 public:
  FieldReader(J& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  void Text(std::string_view key, std::string& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(typeError(pathOf(key), *v, "text"));
    out = std::move(v->template get_ref<std::string&>());
  }

  void Int(std::string_view key, std::int64_t& out) {
    J* v = next(key);
    if (v == nullptr) return;
    intValue(v, pathOf(key), out);
  }

  void Int(std::string_view key, std::optional<std::int64_t>& out) {
    if (lookup(key) == nullptr) return;
    std::int64_t v = 0;
    Int(key, v);
    if (err_.ok()) out = v;
  }

  void Bool(std::string_view key, bool& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(typeError(pathOf(key), *v, "boolean"));
    out = v->template get<bool>();
  }

  void Bool(std::string_view key, std::optional<bool>& out) {
    if (lookup(key) == nullptr) return;
    bool v = false;
    Bool(key, v);
    if (err_.ok()) out = v;
  }

  void Real(std::string_view key, std::optional<double>& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(typeError(pathOf(key), *v, "number"));
    out = v->template get<double>();
  }

  // An object whose members are all text (null reads as the empty text).
  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(typeError(pathOf(key), *v, "object"));
    std::map<std::string, std::string> read;
    for (auto& [name, value] : v->template get_ref<typename J::object_t&>()) {
      if (value.is_null()) {
        read[name];
      } else if (value.is_string()) {
        read[name] = std::move(value.template get_ref<std::string&>());
      } else {
        return fail(typeError(pathOf(key) + "." + name, value, "text"));
      }
    }
    out = std::move(read);
  }

  // Any JSON value, kept as it is.
  void Any(std::string_view key, JsonValue& out) {
    J* v = next(key);
    if (v == nullptr) return;
    out = JsonValue(std::move(*v));
  }

  // A JSON object of any members, kept as it is.
  void Object(std::string_view key, JsonValue& out) { Kept(key, out, true, false, false, "object"); }
  // A JSON list of any elements, kept as it is.
  void AnyList(std::string_view key, JsonValue& out) { Kept(key, out, false, true, false, "list"); }
  // Text or an object, kept as it is.
  void TextOrObject(std::string_view key, JsonValue& out) { Kept(key, out, true, false, true, "text or object"); }

  // Text or a list of texts, kept as it is.
  void TextOrTextList(std::string_view key, JsonValue& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (v->is_array()) {
      if (!allText(*v, key)) return;
    } else if (!v->is_string()) {
      return fail(typeError(pathOf(key), *v, "text or list"));
    }
    out = JsonValue(std::move(*v));
  }

  // A list of texts; a null element is refused like any other non-text.
  void TextList(std::string_view key, std::vector<std::string>& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(typeError(pathOf(key), *v, "list"));
    if (!allText(*v, key)) return;
    std::vector<std::string> items;
    items.reserve(v->size());
    for (J& item : *v) items.push_back(std::move(item.template get_ref<std::string&>()));
    out = std::move(items);
  }

  // A list of integers, each read as Int reads one.
  void IntList(std::string_view key, std::vector<std::int64_t>& out) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(typeError(pathOf(key), *v, "list"));
    std::vector<std::int64_t> items(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      intValue(&(*v)[i], itemPath(key, i), items[i]);
      if (!err_.ok()) return;
    }
    out = std::move(items);
  }

  // A nested record read by `read(obj, path, record)`.
  template <class T, class ReadFn>
  void Record(std::string_view key, std::optional<T>& out, ReadFn read) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(typeError(pathOf(key), *v, "object"));
    T record{};
    Error err = read(*v, pathOf(key), record);
    if (!err.ok()) return fail(std::move(err));
    out = std::move(record);
  }

  // A list of records; a null element is an empty record.
  template <class T, class ReadFn>
  void List(std::string_view key, std::vector<T>& out, ReadFn read) {
    J* v = next(key);
    if (v == nullptr) return;
    Error err = readList(*v, pathOf(key), out, read);
    if (!err.ok()) fail(std::move(err));
  }

  Error Err() const { return err_; }

 private:
  // The member for `key`, or null when an earlier read failed, the key is
  // missing or its value is JSON null.
  J* next(std::string_view key) {
    if (!err_.ok()) return nullptr;
    return lookup(key);
  }
  J* lookup(std::string_view key) {
    J* v = findField(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Kept(std::string_view key, JsonValue& out, bool object, bool list, bool text, const char* want) {
    J* v = next(key);
    if (v == nullptr) return;
    if (!((object && v->is_object()) || (list && v->is_array()) || (text && v->is_string()))) {
      return fail(typeError(pathOf(key), *v, want));
    }
    out = JsonValue(std::move(*v));
  }
  std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  std::string itemPath(std::string_view key, std::size_t i) const {
    return pathOf(key) + "[" + std::to_string(i) + "]";
  }
  void fail(Error err) { err_ = std::move(err); }
  // Whether every element of the list `list` (the field `key`) is text; when
  // one is not, the read fails naming the first.
  bool allText(J& list, std::string_view key) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string()) {
        fail(typeError(itemPath(key, i), list[i], "text"));
        return false;
      }
    }
    return true;
  }
  void intValue(J* v, const std::string& path, std::int64_t& out) {
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->template get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->template get<std::uint64_t>());
    } else if (v->is_number()) {
      fail(Error::New(path + ": got a number that is not a 64-bit integer"));
    } else {
      fail(typeError(path, *v, "integer"));
    }
  }

  J& obj_;
  const std::string path_;
  Error err_;
};

// A list of records; a null element is an empty record.
template <class J, class T, class ReadFn>
Error readList(J& v, const std::string& path, std::vector<T>& out, ReadFn read) {
  if (!v.is_array()) return typeError(path, v, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    J& item = v[i];
    const std::string itemPath = path + "[" + std::to_string(i) + "]";
    T record{};
    if (!item.is_null()) {
      if (!item.is_object()) return typeError(itemPath, item, "object");
      Error err = read(item, itemPath, record);
      if (!err.ok()) return err;
    }
    items.push_back(std::move(record));
  }
  out = std::move(items);
  return Error();
}

Error readMessage(OJson& obj, const std::string& path, Message& m) {
  FieldReader f(obj, path);
  f.Text("role", m.Role);
  f.Any("content", m.Content);
  f.Text("name", m.Name);
  f.AnyList("tool_calls", m.ToolCalls);
  f.Text("tool_call_id", m.ToolCallID);
  return f.Err();
}

Error readStreamOptions(OJson& obj, const std::string& path, StreamOptions& o) {
  FieldReader f(obj, path);
  f.Bool("include_usage", o.IncludeUsage);
  return f.Err();
}

Error readTimeouts(OJson& obj, const std::string& path, RequestTimeouts& t) {
  FieldReader f(obj, path);
  f.Int("queue_ms", t.QueueMs);
  f.Int("first_token_ms", t.FirstTokenMs);
  f.Int("inference_ms", t.InferenceMs);
  f.Int("total_ms", t.TotalMs);
  return f.Err();
}

Error readRouting(OJson& obj, const std::string& path, RoutingOptions& o) {
  FieldReader f(obj, path);
  f.Bool("local_only", o.LocalOnly);
  f.Bool("allow_smaller_model", o.AllowSmallerModel);
  return f.Err();
}

Error readChatRequest(OJson& obj, const std::string& path, ChatRequest& r) {
  FieldReader f(obj, path);
  f.Text("model", r.Model);
  f.List("messages", r.Messages, readMessage);
  f.Bool("stream", r.Stream);
  f.Text("session_id", r.SessionID);
  f.Text("idempotency_key", r.IdempotencyKey);
  f.Text("priority", r.Priority);
  f.Int("max_output_tokens", r.MaxOutputTokens);
  f.Text("context_policy", r.ContextPolicy);
  f.Record("timeouts", r.Timeouts, readTimeouts);
  f.Record("routing", r.Routing, readRouting);
  f.TextMap("metadata", r.Metadata);
  f.Real("temperature", r.Temperature);
  f.Real("top_p", r.TopP);
  f.Int("max_tokens", r.MaxTokens);
  f.Int("max_completion_tokens", r.MaxCompletionTokens);
  f.TextOrTextList("stop", r.Options.Stop);
  f.Int("seed", r.Options.Seed);
  f.Real("presence_penalty", r.Options.PresencePenalty);
  f.Real("frequency_penalty", r.Options.FrequencyPenalty);
  f.Bool("logprobs", r.Options.Logprobs);
  f.Int("top_logprobs", r.Options.TopLogprobs);
  f.Text("user", r.Options.User);
  f.AnyList("tools", r.Options.Tools);
  f.TextOrObject("tool_choice", r.Options.ToolChoice);
  f.Bool("parallel_tool_calls", r.Options.ParallelToolCalls);
  f.Object("response_format", r.Options.ResponseFormat);
  f.Int("n", r.N);
  f.Record("stream_options", r.StreamOptions, readStreamOptions);
  f.Int("top_k", r.Options.TopK);
  f.Real("min_p", r.Options.MinP);
  f.Real("repetition_penalty", r.Options.RepetitionPenalty);
  return f.Err();
}

Error readEmbeddingRequest(OJson& obj, const std::string& path, EmbeddingRequest& r) {
  FieldReader f(obj, path);
  f.Text("model", r.Model);
  f.Any("input", r.Input);
  f.Text("encoding_format", r.EncodingFormat);
  f.Int("dimensions", r.Dimensions);
  f.Text("user", r.User);
  f.Text("priority", r.Priority);
  return f.Err();
}

Error readSessionRequest(nlohmann::json& obj, const std::string& path, SessionRequest& r) {
  FieldReader f(obj, path);
  f.Text("application_id", r.ApplicationID);
  f.Text("user_id", r.UserID);
  f.Object("config", r.Config);
  return f.Err();
}

Error readAdminKeyRequest(nlohmann::json& obj, const std::string& path, AdminKeyRequest& r) {
  FieldReader f(obj, path);
  f.Text("app_id", r.AppID);
  f.Text("tenant_id", r.TenantID);
  f.Text("name", r.Name);
  f.TextList("models", r.Models);
  f.IntList("priorities", r.Priorities);
  f.Text("expires_at", r.ExpiresAt);
  f.Bool("is_admin", r.IsAdmin);
  f.Int("rpm_limit", r.RPMLimit);
  f.Int("tpm_limit", r.TPMLimit);
  f.Int("max_concurrent", r.MaxConcurrent);
  return f.Err();
}

Error readAdminKeyUpdate(nlohmann::json& obj, const std::string& path, AdminKeyUpdate& r) {
  FieldReader f(obj, path);
  f.Bool("enabled", r.Enabled);
  return f.Err();
}

template <class J>
platform::Result<J> parseAs(std::string_view text) {
  if constexpr (std::is_same_v<J, OJson>) {
    return platform::json::ParseOrdered(text);
  } else {
    return platform::json::Parse(text);
  }
}

// Parses the first JSON value of `text` as a `what` document whose top level is
// an object (or null, which leaves the record empty).
template <class J, class T, class ReadFn>
platform::Result<T> decodeObject(std::string_view text, const char* what, ReadFn read) {
  auto parsed = parseAs<J>(text);
  if (!parsed) return parsed.error().Wrap(what);
  T out{};
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error::New(std::string(what) + ": got " + kindName(*parsed) + ", want object");
  Error err = read(*parsed, "", out);
  if (!err.ok()) return err.Wrap(what);
  return out;
}

// The quick reader of a chat request. It reads the fields a usual request
// has (the model, messages of role, text content and name, the limits, the
// sampling numbers, stream and its include_usage, session and priority) and
// passes over members no field reads. It gives up, leaving the request to
// the tree, on anything else: a null, a member given twice, a member some
// field would take only by its letter case, a field it does not read (tool
// calls, stop, tools, timeouts, ...), content that is no text, a number that
// is not exactly what the field reads, text after the document or text the
// JSON reader would refuse. What it takes it reads as the tree does.
class QuickChatRequest {
 public:
  explicit QuickChatRequest(std::string_view body) : in_(body) {}

  bool Read(ChatRequest& r) {
    if (!in_.Start() || in_.Peek() != '{') return false;
    platform::json::Once once;
    std::string key;
    const bool ok = in_.Members(1, key, [&](std::string_view k) {
      const int field = fieldIndex(kRequestFields, k);
      if (field < 0) return in_.SkipValue(1);  // no field reads it
      if (!firstSure(once, field) || in_.Peek() == 'n') return false;
      const std::string_view name = kRequestFields[field];
      if (name == "model") return in_.String(r.Model);
      if (name == "messages") return messages(r.Messages);
      if (name == "stream") return in_.Bool(r.Stream);
      if (name == "session_id") return in_.String(r.SessionID);
      if (name == "priority") return in_.String(r.Priority);
      if (name == "user") return in_.String(r.Options.User);
      if (name == "max_tokens") return in_.Int64(r.MaxTokens);
      if (name == "max_completion_tokens") return in_.Int64(r.MaxCompletionTokens);
      if (name == "max_output_tokens") return in_.Int64(r.MaxOutputTokens);
      if (name == "seed") return in_.Int64(r.Options.Seed.emplace());
      if (name == "n") return in_.Int64(r.N.emplace());
      if (name == "temperature") return in_.Real(r.Temperature.emplace());
      if (name == "top_p") return in_.Real(r.TopP.emplace());
      if (name == "stream_options") return streamOptions(r.StreamOptions.emplace());
      return false;  // a field the tree reads
    });
    if (!ok) return false;
    in_.SkipSpace();
    return in_.AtEnd();
  }

 private:
  // Every field of a request, a message and the stream options, in the
  // order the tree reads them: a member matches at most one of them.
  static constexpr std::string_view kRequestFields[] = {
      "model", "messages", "stream", "session_id", "idempotency_key", "priority", "max_output_tokens",
      "context_policy", "timeouts", "routing", "metadata", "temperature", "top_p", "max_tokens",
      "max_completion_tokens", "stop", "seed", "presence_penalty", "frequency_penalty", "logprobs", "top_logprobs",
      "user", "tools", "tool_choice", "parallel_tool_calls", "response_format", "n", "stream_options", "top_k",
      "min_p", "repetition_penalty"};
  static constexpr std::string_view kMessageFields[] = {"role", "content", "name", "tool_calls", "tool_call_id"};
  static constexpr std::string_view kStreamOptionFields[] = {"include_usage"};

  // The field `key` names exactly; -1 when it names none even but for its
  // letter case (the tree passes over it); kNotSure when it names one only
  // but for its letter case (the tree reads it).
  static constexpr int kNotSure = 64;
  template <std::size_t N>
  static int fieldIndex(const std::string_view (&fields)[N], std::string_view key) {
    int folded = -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].size() != key.size()) continue;  // settles most, without a call
      if (fields[i] == key) return static_cast<int>(i);
      if (platform::EqualFoldASCII(fields[i], key)) folded = kNotSure;
    }
    return folded;
  }
  // Marks `field` (a fieldIndex that is not -1); false when it came before,
  // or is one the reader cannot be sure of.
  static bool firstSure(platform::json::Once& once, int field) { return field != kNotSure && once(field); }
  bool streamOptions(StreamOptions& o) {
    platform::json::Once once;
    std::string key;
    return in_.Members(2, key, [&](std::string_view k) {
      const int field = fieldIndex(kStreamOptionFields, k);
      if (field < 0) return in_.SkipValue(2);
      return firstSure(once, field) && in_.Bool(o.IncludeUsage);
    });
  }
  bool messages(std::vector<Message>& out) {
    if (in_.Peek() != '[') return false;
    return in_.Items(']', 2, [&] {
      if (in_.Peek() != '{') return false;
      Message& m = out.emplace_back();
      platform::json::Once once;
      std::string key;
      return in_.Members(3, key, [&](std::string_view k) {
        const int field = fieldIndex(kMessageFields, k);
        if (field < 0) return in_.SkipValue(3);
        if (!firstSure(once, field) || in_.Peek() != '"') return false;
        const std::string_view name = kMessageFields[field];
        if (name == "role") return in_.String(m.Role);
        if (name == "name") return in_.String(m.Name);
        if (name == "content") {
          std::string text;
          if (!in_.String(text)) return false;
          m.Content = JsonValue::String(std::move(text));
          return true;
        }
        return false;
      });
    });
  }

  platform::json::Scanner in_;
};

}  // namespace

namespace detail {

bool QuickDecodeChatRequest(std::string_view body, ChatRequest& out) {
  ChatRequest r;
  if (!QuickChatRequest(body).Read(r)) return false;
  out = std::move(r);
  return true;
}

platform::Result<ChatRequest> DecodeChatRequestTree(std::string_view body) {
  return decodeObject<OJson, ChatRequest>(body, "chat request", readChatRequest);
}

}  // namespace detail

platform::Result<ChatRequest> DecodeChatRequest(std::string_view body) {
  ChatRequest r;
  if (detail::QuickDecodeChatRequest(body, r)) return r;
  return detail::DecodeChatRequestTree(body);
}

platform::Result<EmbeddingRequest> DecodeEmbeddingRequest(std::string_view body) {
  return decodeObject<OJson, EmbeddingRequest>(body, "embedding request", readEmbeddingRequest);
}

// Session settings are stored and shown with their members in byte order.
platform::Result<SessionRequest> DecodeSessionRequest(std::string_view body) {
  return decodeObject<nlohmann::json, SessionRequest>(body, "session request", readSessionRequest);
}

platform::Result<AdminKeyRequest> DecodeAdminKeyRequest(std::string_view body) {
  return decodeObject<nlohmann::json, AdminKeyRequest>(body, "key request", readAdminKeyRequest);
}

platform::Result<AdminKeyUpdate> DecodeAdminKeyUpdate(std::string_view body) {
  return decodeObject<nlohmann::json, AdminKeyUpdate>(body, "key change", readAdminKeyUpdate);
}

platform::Result<std::vector<Message>> DecodeMessages(std::string_view jsonArrayText) {
  auto parsed = platform::json::ParseOrdered(jsonArrayText);
  if (!parsed) return parsed.error().Wrap("messages");
  std::vector<Message> out;
  if (parsed->is_null()) return out;
  Error err = readList(*parsed, "messages", out, readMessage);
  if (!err.ok()) return err;
  return out;
}

OJson EncodeJsonValue(const JsonValue& v) { return OJson(v.Get()); }

namespace {

// Each document below is written once, against either writer: as text on the
// request path (json::Writer), as a tree where a caller goes on to change it
// (json::TreeWriter).
template <class W>
void writeMessageWith(W& w, const Message& m, bool reasoning) {
  w.BeginObject().Member("role", m.Role).Key("content").Value(m.Content.Get());
  if (!m.Name.empty()) w.Member("name", m.Name);
  if (!m.ToolCalls.IsNull()) w.Key("tool_calls").Value(m.ToolCalls.Get());
  if (!m.ToolCallID.empty()) w.Member("tool_call_id", m.ToolCallID);
  if (reasoning && !m.ReasoningContent.empty()) w.Member("reasoning_content", m.ReasoningContent);
  w.EndObject();
}

template <class W>
void writeMessage(W& w, const Message& m) {
  writeMessageWith(w, m, true);
}

template <class W>
void writeChoice(W& w, const Choice& c) {
  w.BeginObject().Member("index", c.Index);
  if (c.Message) writeMessage(w.Key("message"), *c.Message);
  if (c.Delta) writeMessage(w.Key("delta"), *c.Delta);
  if (!c.Logprobs.IsNull()) w.Key("logprobs").Value(c.Logprobs.Get());
  if (!c.FinishReason.empty()) w.Member("finish_reason", c.FinishReason);
  w.EndObject();
}

template <class W>
void writeUsage(W& w, const Usage& u) {
  w.BeginObject()
      .Member("input_tokens", u.InputTokens)
      .Member("output_tokens", u.OutputTokens)
      .Member("total_tokens", u.TotalTokens)
      .Member("prompt_tokens", u.InputTokens)
      .Member("completion_tokens", u.OutputTokens)
      .EndObject();
}

template <class W>
void writeTiming(W& w, const Timing& t) {
  w.BeginObject()
      .Member("queue_ms", t.QueueMs)
      .Member("first_token_ms", t.FirstTokenMs)
      .Member("inference_ms", t.InferenceMs)
      .Member("total_ms", t.TotalMs)
      .EndObject();
}

template <class W>
void writeChatResponse(W& w, const ChatResponse& r) {
  w.BeginObject()
      .Member("id", r.ID)
      .Member("object", r.Object)
      .Member("created", r.Created)
      .Member("request_id", r.RequestID)
      .Member("task_id", r.TaskID);
  if (!r.SessionID.empty()) w.Member("session_id", r.SessionID);
  w.Member("status", r.Status).Member("model", r.Model);
  w.Key("choices").BeginArray();
  for (const Choice& c : r.Choices) writeChoice(w, c);
  w.EndArray();
  w.Member("logical_model", r.LogicalModel).Member("actual_model", r.ActualModel);
  if (!r.NodeID.empty()) w.Member("node_id", r.NodeID);
  if (r.Usage) writeUsage(w.Key("usage"), *r.Usage);
  if (r.Timing) writeTiming(w.Key("timing"), *r.Timing);
  if (r.Degraded) w.Member("degraded", true);
  w.EndObject();
}

template <class W>
void writeErrorResponse(W& w, const ErrorResponse& e) {
  w.BeginObject().Key("error").BeginObject();
  w.Member("code", e.Error.Code).Member("message", e.Error.Message);
  if (!e.Error.RequestID.empty()) w.Member("request_id", e.Error.RequestID);
  if (!e.Error.Type.empty()) w.Member("type", e.Error.Type);
  w.EndObject().EndObject();
}

template <class T, class WriteFn>
OJson tree(const T& value, WriteFn write) {
  platform::json::TreeWriter w;
  write(w, value);
  return w.Take();
}

}  // namespace

OJson EncodeMessages(const std::vector<Message>& messages) {
  platform::json::TreeWriter w;
  w.BeginArray();
  for (const Message& m : messages) writeMessage(w, m);
  w.EndArray();
  return w.Take();
}

OJson EncodeChoice(const Choice& c) { return tree(c, writeChoice<platform::json::TreeWriter>); }
OJson EncodeUsage(const Usage& u) { return tree(u, writeUsage<platform::json::TreeWriter>); }
OJson EncodeTiming(const Timing& t) { return tree(t, writeTiming<platform::json::TreeWriter>); }
OJson EncodeChatResponse(const ChatResponse& r) { return tree(r, writeChatResponse<platform::json::TreeWriter>); }
OJson EncodeErrorResponse(const ErrorResponse& e) { return tree(e, writeErrorResponse<platform::json::TreeWriter>); }

void WriteChatResponse(platform::json::Writer& w, const ChatResponse& r) { writeChatResponse(w, r); }
void WriteBackendMessage(platform::json::Writer& w, const Message& m) { writeMessageWith(w, m, false); }
void WriteErrorResponse(platform::json::Writer& w, const ErrorResponse& e) { writeErrorResponse(w, e); }

OJson EncodeModelInfo(const ModelInfo& m) {
  OJson out = OJson::object();
  out["id"] = m.ID;
  out["object"] = m.Object;
  out["created"] = m.Created;
  out["owned_by"] = m.OwnedBy;
  return out;
}

OJson EncodeEmbeddingResponse(const EmbeddingResponse& r) {
  OJson data = OJson::array();
  for (std::size_t i = 0; i < r.Vectors.size(); ++i) {
    const std::vector<double>& v = r.Vectors[i];
    OJson item = OJson::object();
    item["object"] = "embedding";
    item["index"] = static_cast<std::int64_t>(i);
    if (r.Base64) {
      // OpenAI's packed form: the little-endian float32 values, base64-encoded.
      std::string bytes;
      bytes.reserve(v.size() * 4);
      for (double d : v) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(d));
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
      }
      item["embedding"] = platform::Base64Encode(bytes);
    } else {
      item["embedding"] = v;
    }
    data.push_back(std::move(item));
  }
  OJson usage = OJson::object();
  usage["prompt_tokens"] = r.Usage.PromptTokens;
  usage["total_tokens"] = r.Usage.TotalTokens;
  OJson out = OJson::object();
  out["object"] = "list";
  out["data"] = std::move(data);
  out["model"] = r.Model;
  out["usage"] = std::move(usage);
  return out;
}

OJson EncodeModelListResponse(const ModelListResponse& l) {
  OJson data = OJson::array();
  for (const ModelInfo& m : l.Data) data.push_back(EncodeModelInfo(m));
  OJson out = OJson::object();
  out["object"] = l.Object;
  out["data"] = std::move(data);
  return out;
}

OJson EncodeSessionResponse(const SessionResponse& s) {
  OJson out = OJson::object();
  out["session_id"] = s.SessionID;
  out["application_id"] = s.ApplicationID;
  if (!s.UserID.empty()) out["user_id"] = s.UserID;
  out["created_at"] = s.CreatedAt;
  out["last_active"] = s.LastActive;
  return out;
}

OJson EncodeSession(const SessionView& s) {
  OJson out = OJson::object();
  out["ID"] = s.ID;
  out["ApplicationID"] = s.ApplicationID;
  out["TenantID"] = s.TenantID;
  out["UserID"] = s.UserID;
  out["Messages"] = EncodeMessages(s.Messages);
  out["Config"] = EncodeJsonValue(s.Config);
  out["CreatedAt"] = s.CreatedAt;
  out["LastActive"] = s.LastActive;
  return out;
}

OJson EncodeAdminKey(const AdminKey& k) {
  OJson out = OJson::object();
  out["id"] = k.ID;
  out["app_id"] = k.AppID;
  out["tenant_id"] = k.TenantID;
  out["name"] = k.Name;
  out["models"] = k.Models;
  out["priorities"] = k.Priorities;
  out["enabled"] = k.Enabled;
  out["expires_at"] = k.ExpiresAt ? OJson(*k.ExpiresAt) : OJson(nullptr);
  if (!k.Key.empty()) out["key"] = k.Key;
  if (k.RPMLimit) out["rpm_limit"] = *k.RPMLimit;
  if (k.TPMLimit) out["tpm_limit"] = *k.TPMLimit;
  if (k.MaxConcurrent) out["max_concurrent"] = *k.MaxConcurrent;
  return out;
}

OJson EncodeAdminKeyList(const AdminKeyList& l) {
  OJson keys = OJson::array();
  for (const AdminKey& k : l.Keys) keys.push_back(EncodeAdminKey(k));
  OJson out = OJson::object();
  out["keys"] = std::move(keys);
  return out;
}

}  // namespace orvane::api
