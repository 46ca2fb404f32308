// LoopHTTPClient: the backend HTTP client of the event loops (event_loop.h).
// An exchange runs as a coroutine on the loop that awaits Do and never blocks
// it: Do returns once the status line and the header fields arrived, and the
// holder of the LoopHTTPResponse then awaits the body piece by piece.
//
// One libcurl multi handle per loop (an Asio service of the loop's
// io_context, made on the first Do awaited there) drives every exchange of
// that loop: curl is told of socket readiness and of its timers by the loop
// (curl_multi_socket_action), its sockets are Asio sockets of the loop, and
// its connection cache keeps idle connections per loop, so the next request
// of the same loop to the same origin reuses one instead of paying a new TCP
// handshake. Easy handles are pooled per loop too. No thread is started per
// exchange. Host names (not IP literals) are resolved with Asio's resolver of
// the loop, which runs getaddrinfo on one long-lived thread per loop; curl's
// own resolver threads are never used.
//
// The contract is HTTPClient's (http_client.h): the same fixed settings (no
// credentials, no redirects, no proxy from the environment, http/https only,
// HTTP/1.1, 30 s to connect, curl's default header fields suppressed, the
// header byte limit), the same overall limit (120 s unless given, covering the
// body too), the same error texts and kinds, e.g.
//   Post "http://127.0.0.1:1/v1/chat/completions": dial tcp 127.0.0.1:1: connect: connection refused
// "context canceled" / "context deadline exceeded" when the caller's Context
// ended (while connecting, waiting for the answer or reading the body: the
// exchange is abandoned at once and its connection closed), "timeout after
// ...ms (...)" for the overall limit, "unexpected EOF" for a body cut off,
// "http: read on closed response body" after Close.
//
// Memory: when about 64 KiB of the body wait unread, the transfer is paused
// until the reader takes them; at most one more read of the connection (the
// buffer size, 16 KiB by default) lands on top.
//
// Threads: the client itself is immutable and may be shared by every loop.
// Everything else belongs to one loop: Do must be awaited on a thread running
// a plain io_context (run by that one thread), the response is read, closed
// and destroyed on that loop's thread, and a multi handle is only ever touched
// by its loop's thread. A Context may end on any thread; its stop callback
// only posts to the loop. When the io_context is destroyed with exchanges in
// flight, their transfers end with it: waiting coroutines are destroyed by
// Asio with the io_context, and a response that outlives it only reports
// failure. libcurl appears only in the .cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/http.h"
#include "internal/platform/http_client.h"

namespace orvane::platform {

namespace detail {
class LoopExchange;
}  // namespace detail

// The answer to one request: status, header fields and the body, awaited in
// pieces. Closing or destroying it before the body ended aborts the exchange
// (a body whose last bytes are already on their way is drained for a moment
// so that the connection can be reused; otherwise it is closed). After a body
// read to its end the connection stays with the loop for the next request.
//
// Belongs to the loop it was made on; one reader at a time. Close and the
// destructor may be called at any time on that loop, also while another
// coroutine waits in ReadSome (which then returns "http: read on closed
// response body").
class LoopHTTPResponse {
 public:
  ~LoopHTTPResponse();
  LoopHTTPResponse(const LoopHTTPResponse&) = delete;
  LoopHTTPResponse& operator=(const LoopHTTPResponse&) = delete;

  int Status = 0;
  Headers Header;

  // The body bytes that arrived since the last call, waiting until there is
  // at least one. An empty view at the end of the body. The view stays valid
  // until the next ReadSome or WaitReadable, Close or the destructor. Errors
  // as in the file comment; once a read failed, every later read returns the
  // same error.
  Awaitable<Result<std::string_view>> ReadSome();
  // Resumes once a ReadSome would return without waiting (bytes arrived, the
  // body ended or failed, the response was closed): true; or once `until`
  // passed first: false. Reads nothing, so a reader can wait with a time
  // limit of its own and leave the exchange as it was when the time passes.
  Awaitable<bool> WaitReadable(std::chrono::steady_clock::time_point until);
  // The rest of the body.
  Awaitable<Result<std::string>> ReadAll();
  // Ends the exchange now. Idempotent; reads afterwards fail with "http: read
  // on closed response body".
  void Close();
  // Body bytes received but not yet handed out, for tests and diagnostics.
  std::size_t Buffered() const;

 private:
  friend class LoopHTTPClient;
  explicit LoopHTTPResponse(std::shared_ptr<detail::LoopExchange> exchange);

  // Shared with a ReadSome that waits, so that closing or destroying the
  // response while it waits leaves it something valid to return to.
  std::shared_ptr<detail::LoopExchange> exchange_;
};

class LoopHTTPClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = HTTPClient::kDefaultTimeout;
  static constexpr std::size_t kDefaultBufferSize = 16 * 1024;
  // For streamed answers: curl's smallest. An open stream holds its read
  // buffer for as long as it lasts, and the events it reads come one by one,
  // a few hundred bytes each, so a larger buffer only takes memory (a burst
  // is read in a few more steps).
  static constexpr std::size_t kStreamBufferSize = 1024;
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout = HTTPClient::kConnectTimeout;

  struct Options {
    // The overall limit of one exchange: connecting, sending, waiting for
    // the answer and reading the whole body.
    std::chrono::milliseconds Timeout = kDefaultTimeout;
    // How much curl reads from a connection at once (CURLOPT_BUFFERSIZE;
    // curl accepts 1 KiB to 512 KiB and clamps anything else).
    std::size_t BufferSize = kDefaultBufferSize;
    // The limit of the name lookup and the connection, within Timeout.
    std::chrono::milliseconds ConnectTimeout = kDefaultConnectTimeout;
  };

  LoopHTTPClient() : LoopHTTPClient(Options{}) {}
  explicit LoopHTTPClient(Options options);
  explicit LoopHTTPClient(std::chrono::milliseconds overallTimeout)
      : LoopHTTPClient(Options{.Timeout = overallTimeout}) {}
  LoopHTTPClient(const LoopHTTPClient&) = delete;
  LoopHTTPClient& operator=(const LoopHTTPClient&) = delete;

  // Sends `req` on the awaiting coroutine's loop and returns once the status
  // and the header fields of the answer arrived (interim 1xx answers are
  // skipped). Whatever the status, the answer is returned; errors only when
  // no answer arrived (see the file comment). `ctx` keeps bounding the
  // exchange until the response is closed. Both are taken by value: the
  // coroutine may outlive the caller's copies. The client may be destroyed
  // once Do returned; its responses do not need it. Awaited on an executor
  // other than an io_context's own, Do fails ("not on an io_context event
  // loop").
  Awaitable<Result<std::unique_ptr<LoopHTTPResponse>>> Do(Context ctx, HTTPClientRequest req) const;

  std::chrono::milliseconds Timeout() const { return options_.Timeout; }
  std::size_t BufferSize() const { return options_.BufferSize; }

 private:
  const Options options_;
};

}  // namespace orvane::platform
