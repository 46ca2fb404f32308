/*
 * Turns a series of calls, or a whole held value, into JSON. Writer appends text at once: keys and
 * values first pass separate(), which places a comma if needComma_ is set, and then leave the flag
 * right for what follows; walk() breaks held values down into the same calls. TreeWriter instead
 * stores values through put() in the innermost open container, reached by a stack of pointers into
 * root_.
 */
#include "internal/platform/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/platform/utf8.h"

namespace orvane::platform::json {
namespace {

// Bytes that are not simply copied: ASCII written other than as itself, and
// every byte that starts or continues a longer sequence (checked as UTF-8).
// One look-up per byte: most of a text is copied.
constexpr std::array<bool, 256> kNotCopied = [] {
  std::array<bool, 256> t{};
  // 0x7F stays false, so DEL is copied as it is.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

void appendEscapedASCII(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
      return;
    }
  }
}

const char* nonFinite(double d) {
  if (std::isnan(d)) return "json: unsupported value: NaN";
  return d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  needComma_ = false;
  return *this;
}

// Adds no comma first, so none trails the last member. Setting the flag is right at any depth,
// since the container just closed is itself a value that a sibling may follow; one flag therefore
// does without a stack.
Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginObject() { return open('{'); }
Writer& Writer::EndObject() { return close('}'); }
Writer& Writer::BeginArray() { return open('['); }
Writer& Writer::EndArray() { return close(']'); }

Writer& Writer::Key(std::string_view name) {
  separate();
  escaped(name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  separate();
  escaped(text);
  needComma_ = true;
  return *this;
}

template <class Integer>
Writer& Writer::integer(Integer value) {
  separate();
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and its error code is not needed.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(std::int64_t value) { return integer(value); }
Writer& Writer::Uint(std::uint64_t value) { return integer(value); }

Writer& Writer::Double(double value) {
  separate();
  if (!std::isfinite(value)) {
    // Only the first such number is kept, and null holds its place so that the commas and colons
    // around it stay right: 1.0, -Inf, NaN in an array give [1.0,null,null] and report -Inf.
    if (status_.ok()) status_ = Error::New(nonFinite(value));
    out_ += "null";
  } else {
    // The shortest text that reads back as the same double, in the form the
    // JSON library gives it ("1.0", "1e+100"): rare on the request path.
    out_ += nlohmann::json(value).dump();
  }
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& value) {
  walk(value);
  return *this;
}

Writer& Writer::Value(const nlohmann::json& value) {
  walk(value);
  return *this;
}

template <class J>
void Writer::walk(const J& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: Null(); return;
    case json::value_t::boolean: Bool(value.template get<bool>()); return;
    case json::value_t::number_integer: Int(value.template get<std::int64_t>()); return;
    case json::value_t::number_unsigned: Uint(value.template get<std::uint64_t>()); return;
    case json::value_t::number_float: Double(value.template get<double>()); return;
    case json::value_t::string: String(value.template get_ref<const std::string&>()); return;
    case json::value_t::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Key(it.key());
        walk(it.value());
      }
      EndObject();
      return;
    case json::value_t::array:
      BeginArray();
      for (const auto& item : value) walk(item);
      EndArray();
      return;
    case json::value_t::binary:
    case json::value_t::discarded:
      // Never held by the gateway's values; written as the library writes them.
      separate();
      out_ += value.dump();
      needComma_ = true;
      return;
  }
}

void Writer::escaped(std::string_view s) {
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !kNotCopied[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out_.append(s.data() + run, i - run);
      switch (c) {
        case '<': out_ += "\\u003c"; break;
        case '>': out_ += "\\u003e"; break;
        case '&': out_ += "\\u0026"; break;
        default: appendEscapedASCII(out_, c);
      }
      run = ++i;
      continue;
    }
    const utf8::Sequence seq = utf8::SequenceAt(s, i);
    if (!seq.valid) {
      out_.append(s.data() + run, i - run);
      out_ += "\xEF\xBF\xBD";
      // Both indexes skip the invalid bytes; the length must be at least 1 here too, or the loop
      // would not move on.
      run = i += seq.length;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (seq.length == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out_.append(s.data() + run, i - run);
      out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
      continue;
    }
    // A valid sequence stays in the run and is copied with it later, unchanged.
    i += seq.length;
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

// A name used twice in one object replaces the earlier value and keeps its position, whereas
// Writer would write both members.
TreeWriter& TreeWriter::put(nlohmann::ordered_json value) {
  if (open_.empty()) {
    root_ = std::move(value);
  } else if (open_.back()->is_object()) {
    (*open_.back())[key_] = std::move(value);
  } else {
    open_.back()->push_back(std::move(value));
  }
  return *this;
}

TreeWriter& TreeWriter::open(nlohmann::ordered_json empty) {
  put(std::move(empty));
  // The address is taken only after put has stored the value, and before a nested Key changes
  // key_. Adding to the innermost container may move its elements, but none of those is open, so
  // the pointers on the stack stay valid.
  nlohmann::ordered_json* added;
  if (open_.empty()) {
    added = &root_;
  } else if (open_.back()->is_object()) {
    added = &(*open_.back())[key_];
  } else {
    added = &open_.back()->back();
  }
  open_.push_back(added);
  return *this;
}

}  // namespace orvane::platform::json
