#include "internal/platform/json_fast_parse.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "internal/platform/json.h"
#include "internal/platform/utf8.h"

namespace orvane::platform::json {
namespace {

// `text`, the whole of it, read as a T. A double must also be finite: one
// beyond the range is left to the library, which refuses it (or keeps an
// underflow).
template <class T>
bool numberAs(std::string_view text, T& out) {
  const char* const end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  if (r.ec != std::errc() || r.ptr != end) return false;
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(out);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool Scanner::Start() {
  // The library skips a byte order mark; leave that to it.
  if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;
  SkipSpace();
  return true;
}

bool Scanner::Literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Scanner::Number(std::string_view& text, bool& whole) {
  const char* start = p_;
  const char* q = p_;
  if (q != end_ && *q == '-') ++q;
  auto digit = [&](const char* at) { return at != end_ && *at >= '0' && *at <= '9'; };
  if (!digit(q)) return false;
  if (*q == '0') {
    ++q;
  } else {
    while (digit(q)) ++q;
  }
  whole = true;
  if (q != end_ && *q == '.') {
    ++q;
    if (!digit(q)) return false;
    while (digit(q)) ++q;
    whole = false;
  }
  if (q != end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (!digit(q)) return false;
    while (digit(q)) ++q;
    whole = false;
  }
  p_ = q;
  text = std::string_view(start, static_cast<std::size_t>(q - start));
  return true;
}

bool Scanner::Int64(std::int64_t& out) {
  std::string_view text;
  bool whole = false;
  return Number(text, whole) && whole && numberAs(text, out);
}

bool Scanner::Bool(bool& out) {
  out = Peek() == 't';
  return Literal(out ? "true" : "false");
}

bool Scanner::Real(double& out) {
  std::string_view text;
  bool whole = false;
  if (!Number(text, whole)) return false;
  if (!whole) return numberAs(text, out);
  std::int64_t i = 0;
  if (!numberAs(text, i)) return false;
  out = static_cast<double>(i);
  return true;
}

bool Scanner::SkipValue(int depth) {
  switch (Peek()) {
    case '{': {
      std::string key;
      return Members(depth + 1, key, [&](std::string_view) { return SkipValue(depth + 1); });
    }
    case '[': return Items(']', depth + 1, [&] { return SkipValue(depth + 1); });
    case '"': return SkipString();
    case 't': return Literal("true");
    case 'f': return Literal("false");
    case 'n': return Literal("null");
    default: {
      std::string_view text;
      bool whole = false;
      if (!Number(text, whole)) return false;
      double d = 0;
      return whole || numberAs(text, d);
    }
  }
}

// Four hex digits after "\u"; p_ is past them on success.
bool Scanner::hex4(std::uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p_[i]);
    if (h < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(h);
  }
  p_ += 4;
  return true;
}

namespace {

// Bytes a string does not simply hold as themselves: its closing quote, an
// escape, a control character (which it may not hold) and every byte of a
// longer sequence (checked as UTF-8). One look-up per byte: most of a string
// is plain.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

}  // namespace

bool Scanner::String(std::string& s) { return string(&s); }

bool Scanner::SkipString() { return string(nullptr); }

// The string at p_ (its opening quote), checked and, when `s` is given,
// decoded and appended to it.
bool Scanner::string(std::string* s) {
  if (Peek() != '"') return false;
  ++p_;
  const char* run = p_;
  while (p_ != end_) {
    while (p_ != end_ && !kNotPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (s != nullptr) s->append(run, p_);
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const utf8::Sequence seq = utf8::SequenceAt(std::string_view(p_, end_ - p_), 0);
      if (!seq.valid) return false;
      p_ += seq.length;
      continue;
    }
    if (s != nullptr) s->append(run, p_);
    if (!escape(s)) return false;
    run = p_;
  }
  return false;
}

// An escape at p_ (its backslash), checked and, when `s` is given, appended
// to it.
bool Scanner::escape(std::string* s) {
  ++p_;
  if (p_ == end_) return false;
  char decoded = 0;
  switch (*p_++) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': break;
    default: return false;
  }
  if (decoded != 0) {
    if (s != nullptr) s->push_back(decoded);
    return true;
  }
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (s != nullptr) appendUTF8(*s, cp);
  return true;
}

namespace detail {
namespace {

// A recursive reader of one text into a value of the JSON library. Nothing
// is reported when it gives up, since the library reads the text again and
// explains.
template <class J>
class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  bool Document(J& out) { return in_.Start() && value(out, 0); }

 private:
  bool value(J& out, int depth) {
    switch (in_.Peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!in_.String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!in_.Literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!in_.Literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!in_.Literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(J& out, int depth) {
    out = J::object();
    std::string key;
    // As the library's own reader: a repeated key keeps its first place and
    // takes the last value.
    return in_.Members(depth, key, [&](std::string_view) { return value(out[key], depth); });
  }

  bool array(J& out, int depth) {
    out = J::array();
    return in_.Items(']', depth, [&] {
      out.push_back(J());
      return value(out.back(), depth);
    });
  }

  // As the library reads a number: a whole number as an unsigned or
  // (negative) signed integer while it fits, else as a double; a double
  // beyond the range is left to the library (which refuses it, or keeps an
  // underflow).
  bool number(J& out) {
    std::string_view text;
    bool whole = false;
    if (!in_.Number(text, whole)) return false;
    if (whole) {
      if (text.front() == '-') {
        std::int64_t v = 0;
        if (numberAs(text, v)) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (numberAs(text, v)) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    if (!numberAs(text, d)) return false;
    out = d;
    return true;
  }

  Scanner in_;
};

}  // namespace

bool FastParse(std::string_view text, nlohmann::json& out) { return Reader<nlohmann::json>(text).Document(out); }

bool FastParse(std::string_view text, nlohmann::ordered_json& out) {
  return Reader<nlohmann::ordered_json>(text).Document(out);
}

}  // namespace detail
}  // namespace orvane::platform::json
