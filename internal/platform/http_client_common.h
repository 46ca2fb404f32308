// What the two libcurl clients share: HTTPClient (http_client.cc, one curl
// multi per exchange, driven by the calling thread) and LoopHTTPClient
// (loop_http_client.cc, one curl multi per event loop). The checks made before
// a request is sent, the curl options that give both the same fixed settings,
// the reading of the answer's header fields, and the texts of every failure
// live here once, so the two clients cannot drift apart.
//
// Internal to those two sources: nothing else includes this header (it is the
// only header that includes libcurl).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/http_client.h"

namespace orvane::platform::detail {

// Body bytes the write callback accepts before it pauses the transfer; one
// more callback's worth (at most the transfer's buffer size) may land on top.
constexpr std::size_t kMaxBuffered = 64 * 1024;
// Header fields a server may send before the exchange is refused.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr long kConnectTimeoutMs = HTTPClient::kConnectTimeout.count();
// How long and how much a closed body is drained for before its connection is
// given up instead.
constexpr auto kDrainWait = std::chrono::milliseconds(20);
constexpr std::size_t kDrainMaxBytes = 64 * 1024;

// curl_global_init, once per process, from whichever thread comes first.
void InitCurlOnce();

// Whether `s` is an HTTP token (a method, a header field name).
bool IsToken(std::string_view s);
// "Connection refused" -> "connection refused" (not for acronyms: "SSL ...").
std::string LowerFirst(std::string s);
std::string LowerAll(std::string s);
std::string_view TrimSpace(std::string_view s);

// Where a URL leads: its scheme and the origin its connections are kept under.
struct Target {
  std::string scheme;
  std::string host;  // as curl reports it: an IPv6 literal keeps its brackets
  std::string port;
  std::string origin;
};

// Fails with "parse \"<url without user-info>\": <reason>"; any scheme is
// accepted here.
Result<Target> ParseURL(const std::string& url);

// "Post \"http://host/path\"": the prefix of the errors Do returns, the URL
// without its user-info (WithoutUserInfo).
std::string RequestWhere(const HTTPClientRequest& req);

// The checks Do makes before anything is sent, failing with the texts of the
// file comment of http_client.h: an invalid method or header field (bare), an
// unparsable URL, another scheme than http/https, a context that already
// ended (these three prefixed with `where`).
Result<Target> CheckRequest(const Context& ctx, const HTTPClientRequest& req, const std::string& where);

// What curl reads from while a request is sent; must stay put (and alive)
// until the transfer is removed from its multi handle.
struct RequestBuffers {
  RequestBuffers() = default;
  RequestBuffers(const RequestBuffers&) = delete;
  RequestBuffers& operator=(const RequestBuffers&) = delete;
  ~RequestBuffers() { Free(); }

  // Unhooks the buffers from `easy` (may be null) and frees them; the error
  // buffer keeps its text for the failure still to be reported.
  void Free(CURL* easy = nullptr);

  std::string body;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Sets on a fresh (or reset) easy handle everything both clients send the same
// way: URL, method, header fields (curl's own Accept, Expect and form
// Content-Type suppressed), body (moved into `buffers`), the fixed settings
// (http/https only, HTTP/1.1, no proxy from the environment, no netrc, no
// redirects, no signals, TCP keep-alive), the two limits and the error
// buffer. Callbacks are the caller's to set.
Error ApplyRequest(CURL* easy, HTTPClientRequest&& req, RequestBuffers& buffers, long timeoutMs, long connectTimeoutMs);

// Reads the answer's header lines as curl's header callback hands them over:
// the status (an interim 1xx answer is replaced by the next), the fields, and
// the byte limit. Trailer fields after the head are not kept.
struct HeaderParser {
  // The callback's return value: `len`, or 0 to make curl abort the transfer.
  std::size_t OnLine(const char* data, std::size_t len);

  int status = 0;
  Headers header;
  bool done = false;  // a final (non-1xx) head ended
  std::size_t bytes = 0;
  bool tooLarge = false;
};

// curl's own account of a failure: its error buffer, else the code's text.
std::string CurlDetail(CURLcode code, const char* errbuf);

// What is known about an exchange that failed before its answer.
struct RequestFailure {
  CURLcode code = CURLE_OK;
  const Target* target = nullptr;
  bool connected = false;  // a connection was made or reused for the request
  long osErrno = 0;
  std::string detail;  // CurlDetail of the failure
  bool headerTooLarge = false;
  std::chrono::milliseconds timeout{0};
};

// The cause (unprefixed) of a failure before the answer, e.g. "dial tcp
// 127.0.0.1:1: connect: connection refused" or "timeout after 120000ms
// (Client.Timeout exceeded while awaiting headers)".
Error RequestError(const RequestFailure& f);
// The cause of a failure inside the body: "unexpected EOF", "timeout after
// ...ms (Client.Timeout or context cancellation while reading body)", ...
Error BodyError(CURLcode code, const std::string& detail, std::chrono::milliseconds timeout);

}  // namespace orvane::platform::detail
