/*
 * Walks a text once, sorting its code points into two counters, CJK and everything else, and turns
 * both into tokens only at the end. Each step consumes at least one byte, so malformed input
 * cannot stall the loop.
 */
#include "internal/context/token_estimator.h"

#include <unicode/uscript.h>

#include "internal/context/utf8.h"

namespace orvane::context {
namespace {

// One script lookup answers all four questions; the checks follow the order
// Han, Hiragana, Katakana, Hangul.
bool isCJK(char32_t codePoint) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(codePoint), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

}  // namespace

TokenEstimator NewTokenEstimator() { return TokenEstimator(3.0); }

std::int64_t TokenEstimator::EstimateText(std::string_view text) const {
  std::int64_t cjkCount = 0;
  std::int64_t nonCJKChars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII is never CJK, so it skips both the decoder and the script lookup.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++nonCJKChars;
      ++pos;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeAt(text, pos);
    pos += d.size;
    if (d.valid && isCJK(d.codePoint)) {
      ++cjkCount;
    } else {
      ++nonCJKChars;
    }
  }
  // The cast truncates: 8 characters at 3.0 per token give 2, while 1 or 2 give 0, which the next
  // line lifts to 1.
  auto nonCJKTokens = static_cast<std::int64_t>(static_cast<double>(nonCJKChars) / charsPerToken_);
  if (nonCJKChars > 0 && nonCJKTokens == 0) nonCJKTokens = 1;
  return nonCJKTokens + cjkCount;
}

}  // namespace orvane::context
