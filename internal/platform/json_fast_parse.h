// The quick way of reading JSON that Parse and ParseOrdered try first: one
// pass over the text straight into the value, without the JSON library's
// lexer, which copies every byte it reads into two buffers for its error
// messages and cost more than the rest of a request's decoding.
//
// It accepts only what the library accepts and builds the same value (the
// same kinds of numbers, the same member order, the last of repeated keys)
// for the first value of the text; anything it does not read with certainty
// (malformed text, a byte order mark, nesting deeper than kMaxDepth, a number
// beyond the range of a double) makes it give up, and the caller reads the
// text again with the library, whose answer and error text then stand. No
// library reads into these values without that lexer, which is why this one
// is written by hand.
//
// FastParse is a pure function; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/platform/json.h"

namespace orvane::platform::json::detail {

// True with the value in `out` when the first value of `text` was read; false
// (and `out` unspecified) when the library must read it.
bool FastParse(std::string_view text, nlohmann::json& out);
bool FastParse(std::string_view text, nlohmann::ordered_json& out);

}  // namespace orvane::platform::json::detail

namespace orvane::platform::json {

// The steps of that reader, for readers of one known document that take
// what they need straight from the text and build no value at all. Every
// step returns false at the first byte it is not sure of, with the position
// unspecified: the caller then reads the text with the library instead.
//
// One text, one reader at a time; the text must outlive the scanner.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // At the first value of a document: not at a byte order mark (which the
  // library skips), spaces skipped.
  bool Start();
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next byte; 0 at the end.
  char Peek() const { return p_ == end_ ? '\0' : *p_; }
  bool AtEnd() const { return p_ == end_; }
  // Takes `word` ("true", "null", ...) when it comes next.
  bool Literal(std::string_view word);
  // The string at the next byte (its opening quote), decoded and appended to
  // `s`.
  bool String(std::string& s);
  // The string at the next byte, checked and passed over.
  bool SkipString();
  // The number at the next byte: its text, and whether it has neither a
  // fraction nor an exponent.
  bool Number(std::string_view& text, bool& whole);
  // A whole number that fits a signed 64-bit integer, given as a plain
  // literal (no fraction, no exponent); anything else is not read.
  bool Int64(std::int64_t& out);
  // true or false.
  bool Bool(bool& out);
  // A number as a double, as the value of it converts: a whole number that
  // fits a signed 64-bit integer through that integer, a fraction or an
  // exponent through its text; anything else (beyond those ranges) is not
  // read.
  bool Real(double& out);
  // The value at the next byte, checked and passed over; `depth` is the
  // nesting it is inside.
  bool SkipValue(int depth);
  // The members or elements of the object or list at the next byte (its
  // opening bracket), each read by `item` at its first byte, up to `close`;
  // `depth` counts this one.
  template <class ReadItem>
  bool Items(char close, int depth, ReadItem item) {
    if (depth > kMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }
  // The members of the object at the next byte: `member(name)` reads each
  // value at its first byte; `name` views `key`, which holds the member's
  // decoded name until the next member.
  template <class ReadMember>
  bool Members(int depth, std::string& key, ReadMember member) {
    if (Peek() != '{') return false;
    return Items('}', depth, [&] {
      if (Peek() != '"') return false;
      key.clear();
      if (!String(key)) return false;
      SkipSpace();
      if (Peek() != ':') return false;
      ++p_;
      SkipSpace();
      return member(std::string_view(key));
    });
  }

 private:
  bool hex4(std::uint32_t& cp);
  bool string(std::string* s);
  bool escape(std::string* s);

  const char* p_;
  const char* const end_;
};

// The members a quick reader took so far, by their number (0 to 63): each
// may come once, or the reader gives up (the library keeps the last of
// repeated keys).
class Once {
 public:
  // True the first time `member` comes.
  bool operator()(int member) {
    const std::uint64_t bit = std::uint64_t{1} << member;
    if ((seen_ & bit) != 0) return false;
    seen_ |= bit;
    return true;
  }

 private:
  std::uint64_t seen_ = 0;
};

}  // namespace orvane::platform::json
