// The HTTP surface that handlers and middleware see: header fields, the
// request with its cancellation context and body, and the response writer.
// Beast and Asio stay behind http_server.h; only Asio's coroutine type is
// seen here (awaitable.h), for the handlers that run on an event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvane::platform {

// Whether `a` and `b` are equal ignoring ASCII letter case (how header names
// and tokens compare).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// "x-request-id" -> "X-Request-Id": the first letter and every letter after a
// hyphen upper case, the rest lower case. Names with characters outside
// letters, digits and hyphens are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival order. Names are compared without regard to case and
// stored in canonical form. Not thread-safe: each belongs to one request.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Room for `n` fields in all, for a reader that knows how many come.
  void Reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A request body, read in pieces by the handler's thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body; an error when the
  // body cannot be read (cut off by the size limit, connection gone).
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads `body` to its end.
Result<std::string> ReadAll(BodyReader& body);

struct Request {
  std::string Method;  // as sent, e.g. "GET"
  std::string Target;  // request target as sent, e.g. "/v1/tasks/a%2Fb?x=1"
  std::string Path;    // percent-decoded path, without the query
  std::string RawQuery;
  int ProtoMinor = 1;  // HTTP/1.<ProtoMinor>
  // Declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength = 0;
  Headers Header;
  std::string RemoteAddr;
  // Never null; an empty body reads as its end at once.
  std::unique_ptr<BodyReader> Body = std::make_unique<StringBodyReader>("");
  // Ends when the client disconnects. Middleware may replace it with a derived
  // context that carries a value.
  Context ctx;
};

// Writes one response. Used only by the request's own thread (for a handler
// on an event loop: its loop).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after the status was sent have no effect
  // (and once the head went out, the server's writer lets its fields go).
  virtual Headers& Header() = 0;
  // Sends the status line (200 if never called before the first Write). Only
  // the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Fails once the client is gone; callers may ignore it.
  virtual Error Write(std::string_view data) = 0;
  // Whether Flush pushes output to the client at once.
  virtual bool CanFlush() const { return false; }
  // Sends everything written so far to the client now.
  virtual void Flush() {}
  // Flush for a handler on an event loop: resumes once the output reached the
  // socket, or with an error once the client is gone or stopped reading. A
  // writer that cannot wait flushes and resumes at once.
  virtual Awaitable<Error> FlushAsync() {
    Flush();
    co_return Error();
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A handler that runs as a coroutine on the connection's event loop. It must
// never block: whatever waits is awaited.
using AsyncHandler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;

// A handler that never blocks (it answers from memory), run as a coroutine on
// the loop as it is.
inline AsyncHandler NonBlocking(Handler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    handler(w, r);
    co_return;
  };
}

}  // namespace orvane::platform
