// TokenEstimator guesses how many tokens a text costs without a tokenizer:
// every code point of the Han, Hiragana, Katakana or Hangul script is one
// token, and every other code point (Latin, digits, spaces, emoji, the
// ideographic full stop and other common punctuation, invalid UTF-8 bytes) is
// a third of a token, truncated but never less than one for a non-empty run.
// The context assembler weighs conversations with it; usage figures reported
// to clients come from the backends instead.
//
// Immutable and cheap to copy; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::context {

class TokenEstimator {
 public:
  // A non-negative estimate; 0 only for the empty text. One pass over the text
  // with no allocation; invalid UTF-8 counts one non-CJK code point per byte.
  std::int64_t EstimateText(std::string_view text) const;

 private:
  friend TokenEstimator NewTokenEstimator();
  explicit TokenEstimator(double charsPerToken) : charsPerToken_(charsPerToken) {}

  double charsPerToken_;  // non-CJK code points per token
};

// An estimator counting three non-CJK code points per token.
TokenEstimator NewTokenEstimator();

}  // namespace orvane::context
