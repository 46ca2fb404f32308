#include "pkg/api/codec.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "internal/platform/http.h"
#include "internal/platform/json.h"

namespace orvane::api {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using platform::Error;

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Error typeError(const std::string& path, const Json& got, const char* want) {
  return Error::New(path + ": got " + kindName(got) + ", want " + want);
}

// The member filling the field `key` of `obj`: the exact key when present,
// else the first key (in byte order) equal to it but for ASCII letter case.
Json* findField(Json& obj, std::string_view key) {
  auto& members = obj.get_ref<Json::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (auto& [name, value] : members) {
    if (platform::EqualFoldASCII(name, key)) return &value;
  }
  return nullptr;
}

template <class T, class ReadFn>
Error readList(Json& v, const std::string& path, std::vector<T>& out, ReadFn read);

// Reads the fields of one JSON object into a record. Remembers the first
// failure; every read after it does nothing, so a record reader is a plain
// list of field reads followed by Err(). Values are moved out of the parsed
// document, which the decoder owns and discards afterwards.
class FieldReader {
 public:
  FieldReader(Json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  void Text(std::string_view key, std::string& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(typeError(pathOf(key), *v, "text"));
    out = std::move(v->get_ref<std::string&>());
  }

  void Int(std::string_view key, std::int64_t& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number()) {
      fail(Error::New(pathOf(key) + ": got a number that is not a 64-bit integer"));
    } else {
      fail(typeError(pathOf(key), *v, "integer"));
    }
  }

  void Bool(std::string_view key, bool& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(typeError(pathOf(key), *v, "boolean"));
    out = v->get<bool>();
  }

  void Real(std::string_view key, std::optional<double>& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_number()) return fail(typeError(pathOf(key), *v, "number"));
    out = v->get<double>();
  }

  // An object whose members are all text (null reads as the empty text).
  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(typeError(pathOf(key), *v, "object"));
    std::map<std::string, std::string> read;
    for (auto& [name, value] : v->get_ref<Json::object_t&>()) {
      if (value.is_null()) {
        read[name];
      } else if (value.is_string()) {
        read[name] = std::move(value.get_ref<std::string&>());
      } else {
        return fail(typeError(pathOf(key) + "." + name, value, "text"));
      }
    }
    out = std::move(read);
  }

  // Any JSON value, kept as it is.
  void Any(std::string_view key, JsonValue& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    out = JsonValue(std::move(*v));
  }

  // A JSON object of any members, kept as it is.
  void Object(std::string_view key, JsonValue& out) {
    Json* v = next(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(typeError(pathOf(key), *v, "object"));
    out = JsonValue(std::move(*v));
  }

  // A nested record read by `read(obj, path, record)`.
  template <class T, class ReadFn>
  void Record(std::string_view key, std::optional<T>& out, ReadFn read) {
    Json* v = next(key);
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
    Json* v = next(key);
    if (v == nullptr) return;
    Error err = readList(*v, pathOf(key), out, read);
    if (!err.ok()) fail(std::move(err));
  }

  Error Err() const { return err_; }

 private:
  // The member for `key`, or null when an earlier read failed, the key is
  // missing or its value is JSON null.
  Json* next(std::string_view key) {
    if (!err_.ok()) return nullptr;
    Json* v = findField(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  void fail(Error err) { err_ = std::move(err); }

  Json& obj_;
  const std::string path_;
  Error err_;
};

// A list of records; a null element is an empty record.
template <class T, class ReadFn>
Error readList(Json& v, const std::string& path, std::vector<T>& out, ReadFn read) {
  if (!v.is_array()) return typeError(path, v, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Json& item = v[i];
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

Error readMessage(Json& obj, const std::string& path, Message& m) {
  FieldReader f(obj, path);
  f.Text("role", m.Role);
  f.Any("content", m.Content);
  return f.Err();
}

Error readTimeouts(Json& obj, const std::string& path, RequestTimeouts& t) {
  FieldReader f(obj, path);
  f.Int("queue_ms", t.QueueMs);
  f.Int("first_token_ms", t.FirstTokenMs);
  f.Int("inference_ms", t.InferenceMs);
  f.Int("total_ms", t.TotalMs);
  return f.Err();
}

Error readRouting(Json& obj, const std::string& path, RoutingOptions& o) {
  FieldReader f(obj, path);
  f.Bool("local_only", o.LocalOnly);
  f.Bool("allow_smaller_model", o.AllowSmallerModel);
  return f.Err();
}

Error readChatRequest(Json& obj, const std::string& path, ChatRequest& r) {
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
  return f.Err();
}

Error readSessionRequest(Json& obj, const std::string& path, SessionRequest& r) {
  FieldReader f(obj, path);
  f.Text("application_id", r.ApplicationID);
  f.Text("user_id", r.UserID);
  f.Object("config", r.Config);
  return f.Err();
}

// Parses the first JSON value of `text` as a `what` document whose top level is
// an object (or null, which leaves the record empty).
template <class T, class ReadFn>
platform::Result<T> decodeObject(std::string_view text, const char* what, ReadFn read) {
  auto parsed = platform::json::Parse(text);
  if (!parsed) return parsed.error().Wrap(what);
  T out{};
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Error::New(std::string(what) + ": got " + kindName(*parsed) + ", want object");
  Error err = read(*parsed, "", out);
  if (!err.ok()) return err.Wrap(what);
  return out;
}

}  // namespace

platform::Result<ChatRequest> DecodeChatRequest(std::string_view body) {
  return decodeObject<ChatRequest>(body, "chat request", readChatRequest);
}

platform::Result<SessionRequest> DecodeSessionRequest(std::string_view body) {
  return decodeObject<SessionRequest>(body, "session request", readSessionRequest);
}

platform::Result<std::vector<Message>> DecodeMessages(std::string_view jsonArrayText) {
  auto parsed = platform::json::Parse(jsonArrayText);
  if (!parsed) return parsed.error().Wrap("messages");
  std::vector<Message> out;
  if (parsed->is_null()) return out;
  Error err = readList(*parsed, "messages", out, readMessage);
  if (!err.ok()) return err;
  return out;
}

OJson EncodeJsonValue(const JsonValue& v) { return OJson(v.Get()); }

OJson EncodeMessage(const Message& m) {
  OJson out = OJson::object();
  out["role"] = m.Role;
  out["content"] = EncodeJsonValue(m.Content);
  return out;
}

OJson EncodeMessages(const std::vector<Message>& messages) {
  OJson out = OJson::array();
  for (const Message& m : messages) out.push_back(EncodeMessage(m));
  return out;
}

OJson EncodeChoice(const Choice& c) {
  OJson out = OJson::object();
  out["index"] = c.Index;
  if (c.Message) out["message"] = EncodeMessage(*c.Message);
  if (c.Delta) out["delta"] = EncodeMessage(*c.Delta);
  if (!c.FinishReason.empty()) out["finish_reason"] = c.FinishReason;
  return out;
}

OJson EncodeUsage(const Usage& u) {
  OJson out = OJson::object();
  out["input_tokens"] = u.InputTokens;
  out["output_tokens"] = u.OutputTokens;
  out["total_tokens"] = u.TotalTokens;
  return out;
}

OJson EncodeTiming(const Timing& t) {
  OJson out = OJson::object();
  out["queue_ms"] = t.QueueMs;
  out["first_token_ms"] = t.FirstTokenMs;
  out["inference_ms"] = t.InferenceMs;
  out["total_ms"] = t.TotalMs;
  return out;
}

OJson EncodeChatResponse(const ChatResponse& r) {
  OJson out = OJson::object();
  out["request_id"] = r.RequestID;
  out["task_id"] = r.TaskID;
  if (!r.SessionID.empty()) out["session_id"] = r.SessionID;
  out["status"] = r.Status;
  out["model"] = r.Model;
  OJson choices = OJson::array();
  for (const Choice& c : r.Choices) choices.push_back(EncodeChoice(c));
  out["choices"] = std::move(choices);
  out["logical_model"] = r.LogicalModel;
  out["actual_model"] = r.ActualModel;
  if (!r.NodeID.empty()) out["node_id"] = r.NodeID;
  if (r.Usage) out["usage"] = EncodeUsage(*r.Usage);
  if (r.Timing) out["timing"] = EncodeTiming(*r.Timing);
  if (r.Degraded) out["degraded"] = true;
  return out;
}

OJson EncodeErrorResponse(const ErrorResponse& e) {
  OJson body = OJson::object();
  body["code"] = e.Error.Code;
  body["message"] = e.Error.Message;
  if (!e.Error.RequestID.empty()) body["request_id"] = e.Error.RequestID;
  OJson out = OJson::object();
  out["error"] = std::move(body);
  return out;
}

OJson EncodeModelInfo(const ModelInfo& m) {
  OJson out = OJson::object();
  out["id"] = m.ID;
  out["object"] = m.Object;
  out["owned_by"] = m.OwnedBy;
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

}  // namespace orvane::api
