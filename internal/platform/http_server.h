// HTTPServer: the plain HTTP/1.1 server in front of the handler chain.
//
// Sockets are served asynchronously by `ioThreads` I/O threads, so a kept-alive
// connection waiting for its next request costs no thread. Each request's
// handler runs on a thread of its own from a HandlerPool and may block for
// minutes. While it runs, the connection keeps reading: end of stream or a
// socket error (also a half-close) ends the request's context at once (its
// stop callbacks run on a pool thread, never on an I/O thread); bytes that
// arrive meanwhile are kept (up to 1 MiB) as the next pipelined request.
//
// The server reads each request body before calling the handler, but never
// more than `maxBodyBytes`: a larger declared body is not read, a larger
// chunked body stops being read; the handler still runs and its Request.Body
// fails with "http: request body too large" after the part that was read. The
// connection closes after that response.
//
// Malformed or ambiguous requests are answered here, before the handler, with
// a plain-text status ("400 Bad Request", "414 URI Too Long", "431 Request
// Header Fields Too Large", "501 Not Implemented", "505 HTTP Version Not
// Supported") and the connection is closed.
//
// The response writer buffers the body; Flush() sends the status line, the
// headers and the buffered body at once and switches the response to chunked
// framing; a response never flushed goes out whole with Content-Length.
//
// A coroutine handler (asyncHandler) instead runs on its connection's loop and
// never blocks it: its writer's FlushAsync resumes once the output reached the
// socket, and the client leaving ends the request's context on that loop.
//
// Threads: the loops (given, or ioThreads of the server's own, started by
// Listen), plus one pool thread per running blocking handler; Serve blocks its
// caller. All public methods are thread-safe. A connection's socket, timers
// and buffers are touched only by its own loop; a blocking handler reaches
// them by posting work there and waits for a flush through its response
// writer's lock and condition. The server's mu_ guards the connection table,
// the count of running coroutine handlers and the listen/serve/shutdown
// state; the handler pool has its own lock. No lock is held while a handler
// runs, and none is taken while another is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvane::platform {

class EventLoops;

// What Serve returns once Shutdown has ended serving: the normal end, not a
// failure of the server.
inline constexpr const char* kServerClosedText = "http: Server closed";

struct HTTPServerOptions {
  std::string host = "0.0.0.0";
  int port = 8080;  // 0 picks a free port (see Port())
  // Exactly one of the two is used: a coroutine handler runs on the
  // connection's loop; otherwise `handler` runs on a pool thread of its own.
  AsyncHandler asyncHandler;
  Handler handler;
  // The loops connections live on (not owned; must outlive the server and be
  // started by their owner). Null: the server runs `ioThreads` loops of its own.
  EventLoops* loops = nullptr;
  // A whole request (request line, headers and body) must arrive within this,
  // counted from its first byte (for a connection's first request: from accept).
  std::chrono::milliseconds readTimeout{30000};
  // A kept-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idleTimeout{120000};
  // A connection to which no response byte could be written for this long is
  // closed. There is no limit on a response's total time.
  std::chrono::milliseconds stallTimeout{60000};
  // The most body bytes read for one request.
  std::size_t maxBodyBytes = 20u << 20;
  // Fields every answer on this listener carries: a handler's writer starts
  // with them (so a handler may still replace one), and the server's own
  // refusals of requests it cannot read include them too.
  Headers fixedHeaders;
  int ioThreads = 2;
  // Handler threads idle this long end.
  std::chrono::milliseconds handlerIdleExit{30000};
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPServerOptions options);
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  // Closes every connection (ending the contexts of running requests), waits
  // for running handlers to return, and joins all threads.
  ~HTTPServer();

  // Binds and listens now. Fails with "listen tcp <host>:<port>: <reason>".
  // Calling it again after success does nothing.
  Error Listen();
  // The bound port (after Listen), else the configured one.
  int Port() const;
  // Listens if not done yet, then serves until Shutdown; returns
  // kServerClosedText after Shutdown, or the Listen error.
  Error Serve();
  // Listens if not done yet and starts serving on the loops, then returns at
  // once; Shutdown ends serving as it ends Serve. For a second listener that
  // needs no thread of its own. Fails with the Listen error,
  // kServerClosedText after Shutdown, or "http: Server already serving".
  Error StartServing();
  // Stops accepting, closes connections idle between requests, lets running
  // requests finish (their connections close after the response), and waits
  // for them until `ctx` ends. Returns ok, or ctx.Err() when requests were
  // still running.
  Error Shutdown(const Context& ctx);
  // The drain before a shutdown: the listener stays open and requests are
  // served as before, but every answer from now on closes its connection
  // ("Connection: close"), so clients and load balancers move elsewhere.
  void BeginDrain();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform
