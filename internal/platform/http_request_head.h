// The HTTP/1.1 request head as the server accepts it: the checks every head
// passes before a parser sees it, and the split of a request target into its
// decoded path and raw query.
//
// Beast 1.74's parser is lenient in ways that let one request hide inside
// another: it treats "Transfer-Encoding: gzip", "xchunked" or "chunked,
// identity" as a request without body, leaving the body on the connection to
// be parsed as the next request, and it accepts folded header lines. So the
// server scans the raw head here first and refuses anything ambiguous.
//
// Pure functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"

namespace orvane::platform {

inline constexpr std::size_t kMaxRequestLineBytes = 8 << 10;
inline constexpr std::size_t kMaxHeaderBlockBytes = 64 << 10;  // fields and the empty line
inline constexpr int kMaxHeaderFields = 100;

struct RequestHeadScan {
  enum Kind { kNeedMore, kComplete, kRefuse };
  Kind kind = kNeedMore;
  // kRefuse: the status to answer with: 400 malformed or ambiguous, 414
  // request line too long, 431 header block too large or too many fields,
  // 501 a transfer coding other than "chunked", 505 not HTTP/1.0 or 1.1.
  int status = 0;
  // kComplete: bytes of the head including the empty line, and its framing.
  std::size_t end = 0;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

// Scans the head at the start of `in` (empty lines before the request line
// already dropped). kNeedMore while the head is incomplete and within limits.
RequestHeadScan ScanRequestHead(std::string_view in);

// Splits a request target into its percent-decoded path and raw query.
// Origin form ("/p?q") and absolute form ("http://host/p?q") carry a path;
// CONNECT's authority form ("host:443") carries none. False for any other
// form and for a malformed %-escape in the path.
bool SplitRequestTarget(std::string_view method, std::string_view target, std::string& path,
                        std::string& rawQuery);

// Header grammar shared by the server: RFC 9110 tokens and membership in
// comma-separated field values (names compare with EqualFoldASCII of http.h).
bool IsHTTPToken(std::string_view s);
bool HasHeaderToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace orvane::platform
