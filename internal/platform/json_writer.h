// Writer appends one compact JSON document to a string as its parts are
// named, without building a document tree first: the gateway's answers and
// stream events are written this way on the request path, where building a
// tree of maps and strings per answer cost more than the rest of the answer.
//
// Its bytes are the system's one JSON form (see json.h: Marshal writes every
// value through a Writer): members in the order they are written, "<", ">"
// and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 as escapes, other
// control characters as in RFC 8259 (the short forms where they exist, else
// \u00XX in lower case), and each invalid UTF-8 sequence replaced by U+FFFD.
// No library writes exactly these bytes without a tree, which is why this one
// is written by hand.
//
// The caller keeps the document well formed (a Key before each member value,
// every Begin closed by its End); the writer places the commas and colons.
// A number that is not finite is not written; the first one is reported by
// status() as "json: unsupported value: NaN" (or +Inf, -Inf).
//
// Not thread-safe: one writer, one string, one thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/error.h"

namespace orvane::platform::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member of the open object.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Uint(std::uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A whole held value, its object members in the order the value keeps them
  // (ordered values: insertion order; plain values: ascending byte order).
  Writer& Value(const nlohmann::ordered_json& value);
  Writer& Value(const nlohmann::json& value);

  // Shorthands for a member: Key(name) then the value.
  template <class T>
  Writer& Member(std::string_view name, const T& value) {
    Key(name);
    return write(value);
  }

  const Error& status() const { return status_; }

 private:
  void separate();
  Writer& open(char bracket);
  Writer& close(char bracket);
  template <class Integer>
  Writer& integer(Integer value);
  void escaped(std::string_view text);
  template <class J>
  void walk(const J& value);

  Writer& write(std::string_view v) { return String(v); }
  Writer& write(const std::string& v) { return String(v); }
  Writer& write(const char* v) { return String(v); }
  Writer& write(std::int64_t v) { return Int(v); }
  Writer& write(int v) { return Int(v); }
  Writer& write(bool v) { return Bool(v); }
  Writer& write(double v) { return Double(v); }
  Writer& write(const nlohmann::ordered_json& v) { return Value(v); }
  Writer& write(const nlohmann::json& v) { return Value(v); }

  std::string& out_;
  // Whether the next value or key follows another at the same level and
  // needs a comma before it.
  bool needComma_ = false;
  Error status_;
};

// TreeWriter takes the same calls as Writer and builds the document as an
// ordered value instead of text, for the few callers that go on to change a
// document or embed it in another: an encoder written once against either
// writer serves both. A non-finite number is kept (Marshal refuses it later).
//
// Not thread-safe: one writer, one thread.
class TreeWriter {
 public:
  TreeWriter() = default;
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  TreeWriter& BeginObject() { return open(nlohmann::ordered_json::object()); }
  TreeWriter& EndObject() { return close(); }
  TreeWriter& BeginArray() { return open(nlohmann::ordered_json::array()); }
  TreeWriter& EndArray() { return close(); }
  TreeWriter& Key(std::string_view name) {
    key_.assign(name);
    return *this;
  }
  TreeWriter& String(std::string_view text) { return put(std::string(text)); }
  TreeWriter& Int(std::int64_t value) { return put(value); }
  TreeWriter& Uint(std::uint64_t value) { return put(value); }
  TreeWriter& Double(double value) { return put(value); }
  TreeWriter& Bool(bool value) { return put(value); }
  TreeWriter& Null() { return put(nullptr); }
  TreeWriter& Value(const nlohmann::ordered_json& value) { return put(value); }
  TreeWriter& Value(const nlohmann::json& value) { return put(nlohmann::ordered_json(value)); }
  template <class T>
  TreeWriter& Member(std::string_view name, const T& value) {
    Key(name);
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return String(value);
    } else {
      return put(value);
    }
  }

  const Error& status() const { return status_; }
  // The finished document.
  nlohmann::ordered_json Take() { return std::move(root_); }

 private:
  TreeWriter& put(nlohmann::ordered_json value);
  TreeWriter& open(nlohmann::ordered_json empty);
  TreeWriter& close() {
    open_.pop_back();
    return *this;
  }

  nlohmann::ordered_json root_;
  // The open objects and lists, innermost last; each points into root_,
  // which only ever grows at the innermost one.
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
  Error status_;
};

}  // namespace orvane::platform::json
