// Waiting on a Context from a coroutine. A context may end on any thread (the
// client leaving on its connection's loop, a deadline, a caller's Cancel); the
// waits below only post a wake-up to the waiting coroutine's loop, so a stop
// callback never runs coroutine code on a foreign thread and never blocks.
#pragma once

#include <chrono>

#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvane::platform {

// Resumes once `d` has passed (ok) or `ctx` has ended (ctx.Err()), whichever
// comes first. Must be awaited on an event loop.
Awaitable<Error> SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Resumes once `ctx` has ended; returns ctx.Err(). The background context
// never ends, so waiting on it never resumes.
Awaitable<Error> WaitDone(const Context& ctx);

}  // namespace orvane::platform
