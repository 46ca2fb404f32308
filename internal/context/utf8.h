// Strict UTF-8 decoding shared by the token estimator and the summary trimming.
// A sequence is valid only in its shortest form, outside the surrogates and at
// most U+10FFFF; anything else is one invalid byte, so callers step over it
// alone and look again at the very next byte.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/utf8.h"

namespace orvane::context::utf8 {

struct Decoded {
  char32_t codePoint;  // meaningful only when valid
  std::size_t size;    // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at `text[pos]`; `pos` < text.size().
// Which sequences are well formed is platform::utf8's one check.
inline Decoded DecodeAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  const platform::utf8::Sequence seq = platform::utf8::SequenceAt(text, pos);
  if (!seq.valid) return {0xFFFD, 1, false};
  char32_t cp = b0 & (seq.length == 2 ? 0x1F : seq.length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < seq.length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  return {cp, seq.length, true};
}

}  // namespace orvane::context::utf8
