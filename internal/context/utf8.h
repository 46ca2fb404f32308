// Strict UTF-8 decoding shared by the token estimator and the summary trimming.
// A sequence is valid only in its shortest form, outside the surrogates and at
// most U+10FFFF; anything else is one invalid byte, so callers step over it
// alone and look again at the very next byte.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::context::utf8 {

struct Decoded {
  char32_t codePoint;  // meaningful only when valid
  std::size_t size;    // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at `text[pos]`; `pos` < text.size().
inline Decoded DecodeAt(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  constexpr Decoded kInvalid{0xFFFD, 1, false};
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size;
  char32_t cp;
  // The allowed range of the second byte narrows for the lead bytes whose
  // shortest form or surrogate/maximum limits depend on it.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() - pos < size) return kInvalid;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return kInvalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned char b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, size, true};
}

}  // namespace orvane::context::utf8
