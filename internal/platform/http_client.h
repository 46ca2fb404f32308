// HTTPClient: the gateway's one way of talking HTTP/1.1 to its model servers.
// Do() sends a request and returns as soon as the status line and the header
// fields have arrived; the holder of the HTTPResponse then reads the body in
// pieces (a stream reader thread, or a caller reading a whole answer).
//
// Every exchange is bounded twice:
//   - by the client's overall limit (120 s unless given), which covers
//     connecting, sending, waiting for the answer and reading the whole body;
//   - by the caller's Context: when it ends (client gone, deadline passed) the
//     exchange is abandoned at once, also while the server has not sent its
//     first byte and while the body is being read. The waiting thread is woken
//     by the context's stop token; nothing polls.
//
// Connections are kept alive and reused across requests and threads: each
// client keeps idle connections per origin (scheme, host, port) and hands one
// to the next request for that origin, so a request does not pay a new TCP
// handshake. An exchange that ends before its body was read to the end closes
// its connection instead of returning it.
//
// Fixed settings, chosen for backends on the local network: no credentials are
// ever sent (no netrc, no authentication schemes), redirects are not followed
// (a 3xx is returned as the answer), proxies named in the environment
// (http_proxy, ALL_PROXY, ...) are ignored so that traffic to a backend never
// takes a detour the operator did not configure here, only "http" and "https"
// are spoken, HTTP/1.1 only, at most 30 s to connect. curl's own default
// header fields "Accept", "Expect" and a form "Content-Type" are not sent:
// the request carries exactly the fields its caller set.
//
// Memory: the body is pulled from the connection only while its reader asks
// for data, and at most about 80 KiB of it wait in the response between two
// reads; nothing else a server sends is kept.
//
// Error texts follow the form "<Method> \"<url>\": <cause>" for failures before
// the answer, the URL without its user-info (those texts reach logs and
// clients; the connection still gets the credentials), e.g.
//   Post "http://127.0.0.1:1/v1/chat/completions": dial tcp 127.0.0.1:1: connect: connection refused
// A context that ended gives "context canceled" or "context deadline exceeded"
// as the cause (with that error kind); the overall limit gives a cause that
// contains "timeout" ("timeout after 120000ms (Client.Timeout exceeded while
// awaiting headers)", kind deadline-exceeded; a limit that passes before a
// connection was made, the 30 s connect limit or a shorter overall one, gives
// "dial tcp <host>:<port>: i/o timeout"). Body reads fail with the bare
// cause: "context canceled", "context deadline exceeded", "unexpected EOF"
// (the connection ended inside the body), "timeout after 120000ms
// (Client.Timeout or context cancellation while reading body)".
//
// Thread-safety: HTTPClient is thread-safe; any number of threads may call Do
// at once. An HTTPResponse belongs to one thread at a time (it may be handed to
// another, e.g. a stream reader). libcurl appears only in the client sources
// (http_client.cc, loop_http_client.cc, http_client_common.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvane::platform {

namespace detail {
class Exchange;
class ConnectionPool;
}  // namespace detail

// One request as the client sends it. Header fields are sent in order, as
// given; the client adds only "Host" and, for a body, "Content-Length".
struct HTTPClientRequest {
  std::string Method;  // "GET", "POST", ...
  std::string URL;     // absolute "http://host:port/path"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Checks the method and the URL and builds the request. Fails with
// "net/http: invalid method \"<m>\"" or "parse \"<url>\": <reason>"; a URL of
// another scheme than http/https is accepted here and refused by Do.
Result<HTTPClientRequest> NewRequest(std::string method, std::string url, std::string body = "");

// The answer to one request: status and header fields, and the body, read in
// pieces. Destroying (or closing) it before the body ended aborts the exchange
// and closes its connection; after a body read to its end the connection goes
// back to the client for reuse.
//
// Not thread-safe: one reader at a time. The context the request was sent
// under may end from any thread, which makes a waiting Read return.
class HTTPResponse final : public BodyReader {
 public:
  ~HTTPResponse() override;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int Status = 0;
  Headers Header;

  // Up to `n` bytes of the body into `buf`; waits until at least one byte is
  // there. 0 at the end of the body. Errors as in the file comment; once a
  // read failed, every later read returns the same error.
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Ends the exchange now. Idempotent; Read afterwards returns "http: read on
  // closed response body".
  void Close();
  // Body bytes received but not yet read, for tests and diagnostics.
  std::size_t Buffered() const;

 private:
  friend class HTTPClient;
  explicit HTTPResponse(std::unique_ptr<detail::Exchange> exchange);

  std::unique_ptr<detail::Exchange> exchange_;
};

class HTTPClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{120000};
  // The limit of the name lookup and the connection, within the overall one.
  static constexpr std::chrono::milliseconds kConnectTimeout{30000};

  explicit HTTPClient(std::chrono::milliseconds overallTimeout = kDefaultTimeout);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends `req` and waits for the status and header fields of the answer
  // (interim 1xx answers are skipped). Whatever the status, the answer is
  // returned; errors only when no answer arrived (see the file comment).
  // `ctx` keeps bounding the exchange until the response is closed. The
  // request is taken by value so that a caller done with it can move its body
  // in rather than have it copied.
  Result<std::unique_ptr<HTTPResponse>> Do(const Context& ctx, HTTPClientRequest req);

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  // Constant after construction.
  const std::chrono::milliseconds timeout_;
  // Shared with the responses still open, which give their connections back
  // to it even after the client is gone.
  const std::shared_ptr<detail::ConnectionPool> pool_;
};

}  // namespace orvane::platform
