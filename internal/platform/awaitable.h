// Awaitable<T>: the coroutine type of everything that runs on an event loop
// (see event_loop.h). Kept in a header of its own so that interfaces can speak
// of coroutines without pulling in the rest of Asio.
#pragma once

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace orvane::platform {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace orvane::platform
