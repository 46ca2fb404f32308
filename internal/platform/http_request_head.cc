#include "internal/platform/http_request_head.h"

#include <utility>

namespace orvane::platform {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

RequestHeadScan refuse(int status) {
  RequestHeadScan s;
  s.kind = RequestHeadScan::kRefuse;
  s.status = status;
  return s;
}

// Checks the request line; sets `minor` on success, else returns the refusal.
std::optional<RequestHeadScan> scanRequestLine(std::string_view line, int& minor) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !IsHTTPToken(line.substr(0, sp1))) return refuse(400);
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return refuse(400);
  for (unsigned char c : line.substr(sp1 + 1, sp2 - sp1 - 1)) {
    if (isCtl(c)) return refuse(400);
  }
  const std::string_view version = line.substr(sp2 + 1);
  const bool digits = version.size() == 8 && version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                      version[7] >= '0' && version[7] <= '9';
  if (version.substr(0, 5) != "HTTP/" || !digits) return refuse(400);
  if (version[5] != '1' || version[7] > '1') return refuse(505);
  minor = version[7] - '0';
  return std::nullopt;
}

}  // namespace

bool IsHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool HasHeaderToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualFoldASCII(trimOWS(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool SplitRequestTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view p = target;
  if (method == "CONNECT" && !target.empty() && target[0] != '/') {
    path.clear();
    rawQuery.clear();
    return true;
  }
  if (p.empty()) return false;
  if (p[0] != '/') {
    const std::size_t scheme = p.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || !IsHTTPToken(p.substr(0, scheme))) return false;
    p.remove_prefix(scheme + 3);
    const std::size_t pathStart = p.find_first_of("/?");
    p = pathStart == std::string_view::npos ? std::string_view() : p.substr(pathStart);
  }
  const std::size_t q = p.find('?');
  auto decoded = percentDecode(p.substr(0, q));
  if (!decoded) return false;
  path = std::move(*decoded);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(p.substr(q + 1));
  return true;
}

RequestHeadScan ScanRequestHead(std::string_view in) {
  const std::size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return in.size() > kMaxRequestLineBytes + 1 ? refuse(414) : RequestHeadScan{};
  if (lf == 0 || in[lf - 1] != '\r') return refuse(400);
  if (lf - 1 > kMaxRequestLineBytes) return refuse(414);
  int minor = 1;
  if (auto bad = scanRequestLine(in.substr(0, lf - 1), minor)) return *bad;

  RequestHeadScan scan;
  int fields = 0, hosts = 0, transferEncodings = 0;
  std::string_view transferEncoding;
  const std::size_t start = lf + 1;
  std::size_t pos = start;
  for (;;) {
    const std::size_t e = in.find('\n', pos);
    if (e == std::string_view::npos) return in.size() - start > kMaxHeaderBlockBytes ? refuse(431) : RequestHeadScan{};
    if (e + 1 - start > kMaxHeaderBlockBytes) return refuse(431);
    if (e == pos || in[e - 1] != '\r') return refuse(400);  // bare line feed
    const std::string_view line = in.substr(pos, e - 1 - pos);
    pos = e + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return refuse(400);  // obsolete line folding
    if (++fields > kMaxHeaderFields) return refuse(431);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsHTTPToken(line.substr(0, colon))) return refuse(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimOWS(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (isCtl(c) && c != '\t') return refuse(400);
    }
    if (EqualFoldASCII(name, "Host")) {
      ++hosts;
    } else if (EqualFoldASCII(name, "Content-Length")) {
      if (value.empty() || value.size() > 18) return refuse(400);  // 18 digits fit in int64
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return refuse(400);
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (scan.contentLength && *scan.contentLength != n) return refuse(400);
      scan.contentLength = n;
    } else if (EqualFoldASCII(name, "Transfer-Encoding")) {
      ++transferEncodings;
      transferEncoding = value;
    }
  }
  if (hosts > 1 || (minor >= 1 && hosts == 0)) return refuse(400);
  if (transferEncodings > 0) {
    if (minor == 0 || scan.contentLength) return refuse(400);
    if (transferEncodings != 1 || !EqualFoldASCII(transferEncoding, "chunked")) return refuse(501);
    scan.chunked = true;
  }
  scan.kind = RequestHeadScan::kComplete;
  scan.end = pos;
  return scan;
}

}  // namespace orvane::platform
