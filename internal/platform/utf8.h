// The one check of UTF-8 well-formedness: the shortest form only, no
// surrogates, nothing beyond U+10FFFF. The JSON writer replaces what fails
// it, the quick reader leaves such text to the library, and the context's
// decoder (token estimates, summary trimming) steps over it byte by byte.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::platform::utf8 {

// The sequence that starts at s[i], a byte that is not ASCII. A well-formed
// one spans `length` bytes (two to four). An ill-formed one spans the bytes
// one replacement character stands for: its lead byte and the continuation
// bytes that fitted before the first that did not (that one starts afresh),
// or everything up to the end of a truncated sequence.
struct Sequence {
  std::size_t length;
  bool valid;
};

inline Sequence SequenceAt(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return {k, false};
  }
  return {len, true};
}

}  // namespace orvane::platform::utf8
