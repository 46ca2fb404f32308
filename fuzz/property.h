// What the fuzz targets share: stopping the run when a property fails, with
// the property and the values involved, so that the report beside the saved
// input says what went wrong.
//
// Header-only, stateless; safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvane::fuzz {

// `s` with every byte outside printable ASCII (and "\") written as \xNN, so
// that binary input prints on one readable line.
inline std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Aborts the run with "property failed: <what>" and `detail` unless `holds`.
inline void Require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Aborts unless `a` and `b` are equal, printing both.
inline void RequireEqual(std::string_view a, std::string_view b, std::string_view what) {
  if (a == b) return;
  Require(false, what, "first:  " + Printable(a) + "\nsecond: " + Printable(b));
}

}  // namespace orvane::fuzz
