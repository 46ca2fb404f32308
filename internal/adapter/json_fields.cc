/*
 * Finds, parses and type-checks the JSON that model servers send. The framer keeps its place
 * between calls, so text can arrive in pieces; ParseWhole uses it to tell a value that is cut off
 * from one with something after it. The member readers share one lookup, which treats an absent
 * member and a null alike, and one builder of type errors, which names the member's path. A reader
 * that fails leaves its target as it was.
 */
#include "internal/adapter/json_fields.h"

#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace orvane::adapter {
namespace {

using nlohmann::json;
using platform::Error;

// Joins pieces of an error text. (Chained operator+ on literals draws a false
// -Wrestrict warning from GCC 12 at -O2.)
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string memberPath(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

Error wrongType(std::string_view path, std::string_view key, std::string_view want, const json& got) {
  // The list holds views; the string memberPath returns lives until the whole expression ends, so
  // it is still there when concat copies it.
  return Error::New(concat({"\"", memberPath(path, key), "\": want ", want, ", got ", got.type_name()}));
}

// The member, or null when absent or JSON null.
const json* member(const json& obj, std::string_view key) {
  // A non-object reads as having no members, so a caller that must refuse one calls ExpectObject
  // first. The pointer returned points into obj and lasts no longer than it does.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool isValueDelimiter(char c) {
  return IsJSONSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::size_t> ValueFramer::Scan(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (kind_ == Kind::kUnknown) {
    const char first = text[0];
    if (first == '{' || first == '[') {
      kind_ = Kind::kContainer;
      depth_ = 1;
    } else if (first == '"') {
      kind_ = Kind::kString;
      inString_ = true;
    } else {
      kind_ = Kind::kScalar;
      // A stray delimiter is a value of its own, for the parser to refuse.
      if (isValueDelimiter(first)) return 1;
    }
    scanned_ = 1;
  }
  // The position, depth and string flags carry over between calls, so a piece may end inside a
  // string or right after a backslash. For {"a":1} the first brace sets the depth to 1, the quotes
  // switch inString_ on and off, and the brace at index 6 brings the depth to 0, giving length 7.
  for (; scanned_ < text.size(); ++scanned_) {
    const char c = text[scanned_];
    if (kind_ == Kind::kScalar) {
      // The delimiter is not part of the scalar: 12,3 stops at index 2 and has length 2.
      if (isValueDelimiter(c)) return scanned_;
      continue;
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (kind_ == Kind::kString) return ++scanned_;
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Brackets are counted without matching their shapes, so [} is framed with length 2 and left
      // for the parser to refuse.
      if (--depth_ == 0) return ++scanned_;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> ValueFramer::Finish(std::string_view text) const {
  // Meant for use after a Scan that found no end: a number such as 42 with nothing behind it then
  // takes up all of the text.
  if (kind_ == Kind::kScalar && !text.empty()) return text.size();
  return std::nullopt;
}

platform::Result<json> ParseWhole(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsJSONSpace(text[start])) ++start;
  if (start == text.size()) return Error::New("unexpected end of JSON input");
  ValueFramer framer;
  const std::string_view rest = text.substr(start);
  std::optional<std::size_t> len = framer.Scan(rest);
  if (!len) len = framer.Finish(rest);
  if (!len) {
    // Cut off: let the parser say where.
    auto doc = platform::json::Parse(rest);
    if (!doc) return doc.error();
    return Error::New("unexpected end of JSON input");
  }
  // The framed value is parsed before a stray character is reported, so an error inside the value
  // wins. For {} x the length is 2, index 2 is a space and index 3 gives the error.
  for (std::size_t i = start + *len; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) {
      auto doc = platform::json::Parse(rest.substr(0, *len));
      if (!doc) return doc.error();
      return Error::New(std::string("invalid character '") + text[i] + "' after top-level value");
    }
  }
  return platform::json::Parse(rest.substr(0, *len));
}

Error ExpectObject(const json& v, std::string_view path) {
  // A null passes, and member finds nothing in it, so it reads like an empty object.
  if (v.is_object() || v.is_null()) return Error();
  return Error::New(concat({"\"", path.empty() ? std::string_view(".") : path, "\": want object, got ", v.type_name()}));
}

Error ReadString(const json& obj, std::string_view key, std::string& out, std::string_view path) {
  const json* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return wrongType(path, key, "string", *v);
  out = v->get_ref<const std::string&>();
  return Error();
}

Error CheckString(const json& obj, std::string_view key, std::string_view path) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_string()) return wrongType(path, key, "string", *v);
  return Error();
}

Error ReadNullableString(const json& obj, std::string_view key, std::optional<std::string>& out,
                         std::string_view path) {
  const json* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return wrongType(path, key, "string", *v);
  out = v->get_ref<const std::string&>();
  return Error();
}

Error ReadInt(const json& obj, std::string_view key, std::int64_t& out, std::string_view path) {
  const json* v = member(obj, key);
  if (v == nullptr) return Error();
  // nlohmann::json stores a parsed integer without a minus sign as unsigned, so parsed negatives
  // come through here.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return Error();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775807 passes; one more is refused rather than wrapping to a negative. A number
    // such as 3.0 is stored as a float and ends below as a wrong type.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error::New(concat({"\"", memberPath(path, key), "\": number out of range"}));
    }
    out = static_cast<std::int64_t>(u);
    return Error();
  }
  return wrongType(path, key, "integer", *v);
}

Error ReadBool(const json& obj, std::string_view key, bool& out, std::string_view path) {
  const json* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_boolean()) return wrongType(path, key, "boolean", *v);
  out = v->get<bool>();
  return Error();
}

// Success with a null pointer means absent or null. Any other pointer refers into obj, which must
// outlive it.
platform::Result<const json*> ReadObject(const json& obj, std::string_view key, std::string_view path) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) return wrongType(path, key, "object", *v);
  return v;
}

platform::Result<const json*> ReadArray(const json& obj, std::string_view key, std::string_view path) {
  const json* v = member(obj, key);
  if (v != nullptr && !v->is_array()) return wrongType(path, key, "array", *v);
  return v;
}

platform::Result<std::vector<double>> ReadNumbers(const json& v, std::string_view path) {
  // Null gets no tolerance here, neither as the list nor as an entry, so the result has exactly as
  // many numbers as the array.
  if (!v.is_array()) return Error::New(concat({"\"", path, "\": want array, got ", v.type_name()}));
  std::vector<double> out;
  out.reserve(v.size());
  for (const json& n : v) {
    if (!n.is_number()) return Error::New(concat({"\"", path, "\": want numbers, got ", n.type_name()}));
    out.push_back(n.get<double>());
  }
  return out;
}

std::optional<std::string> BackendErrorMessage(const json& doc) {
  const json* err = member(doc, "error");
  if (err == nullptr) return std::nullopt;
  if (err->is_string()) {
    if (err->get_ref<const std::string&>().empty()) return std::nullopt;
    return err->get<std::string>();
  }
  if (!err->is_object()) return std::nullopt;
  if (const json* msg = member(*err, "message"); msg != nullptr && msg->is_string() &&
                                                 !msg->get_ref<const std::string&>().empty()) {
    return msg->get<std::string>();
  }
  // Reached when "message" is absent, empty or not a string: {"error":{"code":5}} gives
  // {"code":5}. An empty object still counts as an error and gives {}.
  return platform::json::Marshal(*err).value_or("{}");
}

}  // namespace orvane::adapter
