// PathRouter: the route table. Sends each request to the handler of the
// longest pattern that matches its (percent-decoded) path, without looking at
// the method. A pattern is either an exact path ("/v1/tasks") or a subtree
// ending in "/" ("/v1/tasks/" matches "/v1/tasks/" and everything below it).
//
// Paths not in clean form (empty, "." or ".." segments, no leading "/") are
// answered with a permanent redirect to the cleaned path; paths no pattern
// matches with the plain-text "404 page not found".
//
// Handlers are coroutines run on the request's loop. Owned by
// whoever assembles the routes; it must outlive every handler made by
// AsHandler(). Thread-safe: Handle may run while requests are served; mu_
// guards both pattern maps, and is never held while a handler runs (entries
// are never removed, so a found handler stays valid).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/mutex.h"

namespace orvane::platform {

class PathRouter {
 public:
  PathRouter() = default;
  PathRouter(const PathRouter&) = delete;
  PathRouter& operator=(const PathRouter&) = delete;

  // Registers `handler` for `pattern`. Fails with "http: invalid pattern
  // \"<p>\"" (empty, not starting with "/", or not in clean form), "http: nil
  // handler", or "http: multiple registrations for <p>".
  Error Handle(const std::string& pattern, AsyncHandler handler);

  Awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);

  // A handler that calls ServeHTTP on this router.
  AsyncHandler AsHandler();

 private:
  // Null when no pattern matches.
  const AsyncHandler* match(std::string_view path) const;

  mutable SharedMutex mu_;
  // std::less<> lets match() look up each prefix of a path without copying it.
  std::map<std::string, AsyncHandler, std::less<>> exact_ GUARDED_BY(mu_);
  std::map<std::string, AsyncHandler, std::less<>> subtree_ GUARDED_BY(mu_);  // keys end in "/"
};

// The POSIX-cleaned form of a request path: one leading "/", no empty, "." or
// ".." segments; a trailing "/" of `path` is kept unless the result is "/".
// "" becomes "/".
std::string CleanPath(const std::string& path);

}  // namespace orvane::platform
