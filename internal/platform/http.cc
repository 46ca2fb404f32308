/*
 * Implements header fields as a flat list, plus reading of request bodies. Lookups scan the list
 * and compare names ignoring ASCII case, so repeated fields and their order survive. Set and Add
 * store the canonical spelling, but matching does not depend on it.
 */
#include "internal/platform/http.h"

#include <algorithm>
#include <cstring>

namespace orvane::platform {
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A digit also ends the upper-case position: "x-2fa" becomes "X-2fa", since only a hyphen sets
    // it again.
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // An absent field and one with an empty value look the same here; Has tells them apart.
    if (EqualFoldASCII(f.first, name)) return f.second;
  }
  return std::string();
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // The replacement goes to the end of the list, not to the old field's place.
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                fields_.end());
}

Result<std::size_t> StringBodyReader::Read(char* buf, std::size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. Five bytes read with n = 3 give 3,
  // 2, then 0.
  const std::size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string> ReadAll(BodyReader& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    // An error discards the pieces already gathered; callers never get a partial body.
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace orvane::platform
