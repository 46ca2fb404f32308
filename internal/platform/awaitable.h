// Awaitable<T>: the coroutine type of everything that runs on an event loop
// (see event_loop.h). Kept in a header of its own so that interfaces can speak
// of coroutines without pulling in the rest of Asio.
//
// A g++ 12 fault to keep in mind: an argument that is a temporary (a prvalue)
// of a type with a destructor, passed by value to a coroutine inside a
// co_await expression, is destroyed twice. Name such arguments first and pass
// them with std::move:
//   auto work = [tenant = callerTenant(r)] { ... };
//   co_await RunBlocking(pool, std::move(work));   // not RunBlocking(pool, [..]{..})
#pragma once

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace orvane::platform {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// An awaitable that is done at once. Steps of a handler chain that only act
// before the next step (check, then pass on) are plain functions returning
// the next step's awaitable, so a request does not keep one coroutine frame
// per step; they return this when they answer by themselves.
inline Awaitable<void> Nothing() { co_return; }

}  // namespace orvane::platform
