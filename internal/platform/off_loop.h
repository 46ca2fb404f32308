// OffLoop runs a blocking handler for a coroutine chain: the handler gets a
// thread of the handler pool while the request's coroutine waits on its loop,
// so a handler that still blocks (on a backend, a queue place, a database)
// never holds a loop. It is how handlers that do not await yet take part in a
// chain of coroutine handlers.
//
// The blocking handler sees the request's values under a context of its own,
// ended from a pool thread when the request's context ends: its stop callbacks
// may block, so they never run on the loop. Its writer is the chain's, with
// Flush carried over to the loop and waited for; an exception it throws is
// rethrown in the coroutine.
#pragma once

#include "internal/platform/handler_pool.h"
#include "internal/platform/http.h"

namespace orvane::platform {

// `pool` must outlive the returned handler.
AsyncHandler OffLoop(HandlerPool& pool, Handler handler);

}  // namespace orvane::platform
