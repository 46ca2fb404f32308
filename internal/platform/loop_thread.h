// Which event loop, if any, the calling thread runs. Kept in the base platform
// library so that contexts can set their deadlines as timers on the loop that
// creates them (see context.h) without depending on the loops themselves.
#pragma once

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <boost/asio/io_context.hpp>

namespace orvane::platform {

// The io_context the calling thread runs as an event loop, or null.
boost::asio::io_context* CurrentLoop();

// True on a thread that runs an event loop: code that blocks must not run
// there (the SQLite wrapper asserts it in debug builds).
inline bool OnLoopThread() { return CurrentLoop() != nullptr; }

// Marks the calling thread as the one running `loop` (EventLoops does it for
// its own threads; code that runs an io_context by hand may too). Null clears.
void SetCurrentLoop(boost::asio::io_context* loop);

}  // namespace orvane::platform
