#include "internal/platform/url_text.h"

#include <algorithm>

namespace orvane::platform {
namespace {

// Where the authority begins: after the "://" that ends the scheme (any
// text before it, so that a malformed scheme still hides its password), else
// at the start.
std::size_t authorityStart(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep).find_first_of("/?#@") != std::string_view::npos) return 0;
  return sep + 3;
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace orvane::platform
