// The wrappers every request passes through around the route table: the
// request identifier, the body-size limit, the access log line and the
// recovery from failures that escape a handler. Each takes the next handler
// and returns a handler; the chain is built inside out, so the outermost
// wrapper is applied last:
//
//   chain = BodyLimit(maxMB)(router);
//   ...authentication...
//   chain = Logging(logger)(chain);
//   chain = Recovery(logger)(chain);
//   chain = RequestID(chain);
//
// The identifier comes first, so that every answer (a refused key's, a
// failure's) and every line about the request carry the same one.
//
// Handlers and wrappers are coroutines on the request's event loop; none of
// the wrappers blocks. They keep no state between requests; what they hold
// (limit, logger, next handler) is fixed when the chain is built, so one chain
// serves any number of requests on any number of loops at once. The logger
// must outlive the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/observability/logger.h"
#include "internal/platform/context.h"
#include "internal/platform/http.h"

namespace orvane::middleware {

// Gives each request an identifier: the request header X-Request-ID when it is
// present and not empty (taken unchanged), else a fresh random UUID. Echoes it
// in the response header X-Request-ID and stores it on the request's context
// for GetRequestID. The request's own headers stay as they came.
platform::AsyncHandler RequestID(platform::AsyncHandler next);

// Takes the next handler, returns the wrapped one.
using Wrapper = std::function<platform::AsyncHandler(platform::AsyncHandler)>;

// The identifier RequestID stored on `ctx`, or "" when there is none.
std::string GetRequestID(const platform::Context& ctx);

// Limits request bodies to maxMB MiB. A request declaring a longer body is
// answered 400 with
//   {"error":{"code":"INVALID_REQUEST","message":"request body exceeds <maxMB>MB limit"}}
// (no line feed) and the handler is not called. Otherwise the body reader
// delivers at most the limit and fails with "http: request body too large" on
// any attempt to read beyond it, which is how a body of undeclared length
// meets the limit.
Wrapper BodyLimit(std::int64_t maxMB);

// What a model request adds to its access line: the logical model, its task,
// the task's final state and the tokens. Logging puts one slot on each
// request's context; the request's own coroutine fills it (no lock: only that
// coroutine touches it, and Logging reads it after the handler returned).
struct AccessDetails {
  std::string model;  // empty: not a model request, nothing is added
  std::string taskID;
  std::string outcome;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
};

// The request's slot, or null outside a Logging wrapper.
AccessDetails* GetAccessDetails(const platform::Context& ctx);

// Writes one "http request" line per request once the handler has returned,
// with the status it sent (200 when it never set one) and its duration in whole
// milliseconds; a model request adds its AccessDetails ("model", "task_id",
// "outcome" and "usage": {"input", "output"} tokens). The handler sees a writer that
// always offers Flush, passing it on when the server's writer can flush.
Wrapper Logging(observability::Logger& logger);

// Catches any exception escaping the handler, writes one "panic recovered"
// line with the failure and the stack where it was caught, and answers 500
// with a fixed JSON text (appended to whatever was sent if the status has
// already gone out). The request's coroutine then returns normally.
Wrapper Recovery(observability::Logger& logger);

}  // namespace orvane::middleware
