/*
 * Pins the estimator's arithmetic, its choice of scripts and its handling of malformed UTF-8 in a
 * single table, where each row pairs a text with the exact count expected at three non-CJK code
 * points per token.
 */
#include "internal/context/token_estimator.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::context {
namespace {

TEST(TokenEstimatorTest, CountsCJKCodePointsAndAThirdOfEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t tokens;
  };
  // The mixed row adds 2 Han to 6 / 3 letters, giving 4. The overlong row is seven bytes that each
  // count alone, so 7 / 3 truncates to 2; the surrogate row is 3 bad bytes plus 3 letters, also 2.
  // Literals are split after some escapes because a following letter such as "c" or "a" would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"empty", "", 0},
      {"one ascii", "a", 1},
      {"two letters round up to one", "ab", 1},
      {"three letters", "abc", 1},
      {"five letters", "hello", 1},
      {"six letters", "abcdef", 2},
      {"seven letters", "abcdefg", 2},
      {"nine letters", "abcdefghi", 3},
      {"ten letters", "abcdefghij", 3},
      {"spaces and digits", "1 2 3", 1},
      {"two han", "中文", 2},
      {"two han and ideographic full stop", "中文。", 3},
      {"ideographic comma and full-width comma", "中、文，", 3},
      {"iteration mark is han", "人々", 2},
      {"han beyond the basic plane", "\xF0\xA0\x80\x80", 1},  // U+20000
      {"five hiragana", "あいうえお", 5},
      {"katakana", "カタカナ", 4},
      {"halfwidth katakana", "ｶﾀ", 2},
      {"prolonged sound mark is common", "ー", 1},
      {"hangul", "한국어", 3},
      {"mixed adds both parts", "中文abcdef", 4},
      {"full-width latin is not cjk", "ＡＢＣ", 1},
      {"one emoji", "\xF0\x9F\x98\x80", 1},
      {"six emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                    "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2},
      {"one invalid byte", "\xFF", 1},
      {"invalid byte between letters", "ab\xFF" "cdef", 2},
      // Each byte of a cut-off sequence counts alone: six bytes, not three
      // maximal parts.
      {"three truncated sequences", "\xE4\xB8\xE4\xB8\xE4\xB8", 2},
      {"walk resumes at the next byte", "\xE4\xB8中", 2},
      {"lone continuation bytes", "\x80\x80\x80\x80\x80\x80\x80\x80\x80", 3},
      {"overlong form", "\xC0\xAF\xC1\xBF\xE0\x80\xAF", 2},
      {"surrogate", "\xED\xA0\x80" "abc", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80" "ab", 2},
  };
  const TokenEstimator estimator = NewTokenEstimator();
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tokens, estimator.EstimateText(c.text));
  }
}

}  // namespace
}  // namespace orvane::context
