#include "internal/platform/path_router.h"

#include <string_view>
#include <utility>

namespace orvane::platform {
namespace {

// Characters a path keeps unescaped in a Location header: unreserved, the
// sub-delimiters that mean nothing special in a path, ':', '@' and '/'.
bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepsInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void notFound(ResponseWriter& w) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void movedPermanently(ResponseWriter& w, const Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  // A short hypertext note for browsers; other methods get no body.
  const bool withNote = r.Method == "GET" || r.Method == "HEAD";
  if (withNote && !w.Header().Has("Content-Type")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (withNote) (void)w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

std::string CleanPath(const std::string& path) {
  const std::string_view p = path;
  const std::size_t n = p.size();
  std::string out = "/";
  out.reserve(n + 1);
  // Reading from the first byte treats a leading "/" as an empty segment and
  // a missing one as if it were there.
  std::size_t r = 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty segment
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // "..": drop the last segment; above the root stays the root
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() > 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (!p.empty() && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Error PathRouter::Handle(const std::string& pattern, AsyncHandler handler) {
  if (pattern.empty() || pattern[0] != '/' || CleanPath(pattern) != pattern) {
    return Error::New("http: invalid pattern \"" + pattern + "\"");
  }
  if (!handler) return Error::New("http: nil handler");
  WriterMutexLock lock(&mu_);
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  if (!table.emplace(pattern, std::move(handler)).second) {
    return Error::New("http: multiple registrations for " + pattern);
  }
  return Error();
}

const AsyncHandler* PathRouter::match(std::string_view path) const {
  ReaderMutexLock lock(&mu_);
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Subtree patterns end in "/": try every prefix that ends in "/", longest first.
  for (std::size_t end = path.size(); end > 0; --end) {
    if (path[end - 1] != '/') continue;
    if (auto it = subtree_.find(path.substr(0, end)); it != subtree_.end()) return &it->second;
  }
  return nullptr;
}

Awaitable<void> PathRouter::ServeHTTP(ResponseWriter& w, Request& r) {
  // CONNECT names an authority, not a path; there is nothing to clean.
  if (r.Method != "CONNECT") {
    const std::string clean = CleanPath(r.Path);
    if (clean != r.Path) {
      std::string location = escapePath(clean);
      if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
      movedPermanently(w, r, location);
      return Nothing();
    }
  }
  const AsyncHandler* h = match(r.Path);
  if (h == nullptr) {
    notFound(w);
    return Nothing();
  }
  return (*h)(w, r);
}

AsyncHandler PathRouter::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { return ServeHTTP(w, r); };
}

}  // namespace orvane::platform
