// Reading the JSON that model servers send: finding where one value ends in a
// byte stream, parsing a payload that must hold exactly one value, and typed
// reads of the members the adapters use.
//
// Typed reads follow the tolerance the backends rely on: an absent member or a
// null leaves the target unchanged, unknown members are ignored, and a member
// of another type is an error naming its path, e.g.
//   "choices[0].delta.content": want string, got number
//
// Pure functions and a small value type; thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace orvane::adapter {

// ValueFramer finds the end of one JSON value in text that arrives in pieces,
// without parsing it: it follows nesting, strings and escapes only, so the
// parser still judges whether the value is well formed.
class ValueFramer {
 public:
  // `text` holds the value's bytes so far, starting at its first character
  // (never whitespace); each call passes the same bytes plus any new ones.
  // Returns the value's length once its end is in `text`. Only the new bytes
  // are read, so a value that arrives in many pieces costs its length once.
  std::optional<std::size_t> Scan(std::string_view text);
  // The input ended after `text`: the length of a value that needs no closing
  // character (a number, true, ...), or nullopt when the value was cut off.
  std::optional<std::size_t> Finish(std::string_view text) const;
  // Ready for the next value.
  void Reset() { *this = ValueFramer(); }

 private:
  enum class Kind { kUnknown, kContainer, kString, kScalar };
  Kind kind_ = Kind::kUnknown;
  std::size_t scanned_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

bool IsJSONSpace(char c);

// Parses `text`, which must hold one JSON value and nothing else but
// whitespace. Fails with the parser's text, "unexpected end of JSON input" or
// "invalid character 'x' after top-level value".
platform::Result<nlohmann::json> ParseWhole(std::string_view text);

// `path` names the object `obj` being read ("" for the top level); the error
// names path.key.
platform::Error ExpectObject(const nlohmann::json& v, std::string_view path);
platform::Error ReadString(const nlohmann::json& obj, std::string_view key, std::string& out,
                           std::string_view path);
// Checks the member's type as ReadString does, without copying it: for
// members read only so that a malformed one is refused.
platform::Error CheckString(const nlohmann::json& obj, std::string_view key, std::string_view path);
// A string that may be null: nullopt when null or absent.
platform::Error ReadNullableString(const nlohmann::json& obj, std::string_view key,
                                   std::optional<std::string>& out, std::string_view path);
platform::Error ReadInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out,
                        std::string_view path);
platform::Error ReadBool(const nlohmann::json& obj, std::string_view key, bool& out, std::string_view path);
// The member when it is an object or an array: null when absent or null.
platform::Result<const nlohmann::json*> ReadObject(const nlohmann::json& obj, std::string_view key,
                                                   std::string_view path);
platform::Result<const nlohmann::json*> ReadArray(const nlohmann::json& obj, std::string_view key,
                                                  std::string_view path);

// `v`, which `path` names, as a list of numbers.
platform::Result<std::vector<double>> ReadNumbers(const nlohmann::json& v, std::string_view path);

// The message of an error a server reports inside an answer: an "error" member
// that is a non-empty string, or an object, given by its "message" (or, when
// it has none, by its JSON text). nullopt for no "error", a null, an empty
// string or a member of another type.
std::optional<std::string> BackendErrorMessage(const nlohmann::json& doc);

}  // namespace orvane::adapter
