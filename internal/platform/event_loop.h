// The gateway's threads of execution: N event loops, each an io_context run by
// one thread ("orvane-loop-<i>"), and a small pool for work that blocks
// ("orvane-block-<i>": the kernel keeps 15 bytes of a name, too few for
// "orvane-blocking-<i>"). A connection, its request, its backend exchange and
// their timers live on one loop and run as C++20 coroutines (Awaitable); what
// would block a loop (SQLite, file I/O) is handed to the blocking pool with
// RunBlocking and its result comes back to the loop that asked.
//
// The number of threads is fixed when they start and never grows with
// connections, requests or streams. An exception that escapes a loop's handler
// ends the process (LoopFailureHandler); one that escapes a request's
// coroutine is the HTTP server's and never reaches the loop.
#pragma once

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/awaitable.h"
#include "internal/platform/loop_thread.h"

namespace orvane::platform {

// The processors this process may run on (sched_getaffinity), at least 1.
int UsableProcessors();

// Told, on the failing loop's thread, of an exception that escaped one of the
// loop's handlers (a timer's, a socket's, a callback's) with the loop's index
// and the exception's text. A loop that silently stopped would strand every
// connection and exchange on it, so the process ends with status 1 once the
// handler returns.
using LoopFailureHandler = std::function<void(std::size_t loop, const std::string& what)>;

// The process's status after a loop failure.
inline constexpr int kLoopFailureExitStatus = 1;

// Runs `f` inside one of a C library's callbacks (curl's), which an exception
// must never unwind through. An exception escaping `f` is rethrown from a
// handler posted to the calling thread's loop, where it ends the process as
// any failure escaping a loop handler does, and `failed` is returned, which
// tells the library to stop what it was doing.
template <class R, class F>
R GuardCallback(R failed, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    // Posting may itself fail; noexcept then ends the process at once.
    boost::asio::io_context* loop = CurrentLoop();
    if (loop == nullptr) std::terminate();
    boost::asio::post(*loop, [e = std::current_exception()] { std::rethrow_exception(e); });
    return failed;
  }
}

// EventLoops owns N io_contexts and the thread that runs each. Loops are
// handed out round robin by Next(). Start() and Stop() are called by the owner
// (the process's start-up thread); Loop(), Next() and Size() are thread-safe.
class EventLoops {
 public:
  // `count` < 1 means UsableProcessors(). A null `onFailure` writes the
  // failure to standard error.
  explicit EventLoops(int count = 0, LoopFailureHandler onFailure = nullptr);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stop().
  ~EventLoops();

  // Starts one thread per loop. Calling it again does nothing.
  void Start();
  // Stops every loop (pending handlers are dropped) and joins the threads.
  // Idempotent.
  void Stop();

  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& Loop(std::size_t i) { return *loops_[i]; }
  // The next loop in round-robin order.
  boost::asio::io_context& Next();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  const LoopFailureHandler onFailure_;
};

// BlockingPool runs blocking work on a fixed number of threads
// ("orvane-block-<i>"); work waits in its queue when all are busy. Owned by
// the process; Submit and RunBlocking are thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(int threads = 4);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets queued work finish, then joins the threads.
  ~BlockingPool();

  void Submit(std::function<void()> work);
  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }
  std::size_t Threads() const { return threads_; }

 private:
  const std::size_t threads_;
  boost::asio::thread_pool pool_;
};

namespace detail {
template <class R>
struct BlockingOutcome {
  std::exception_ptr failure;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr failure;
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
// own executor with fn's result. An exception thrown by `fn` is rethrown in
// the coroutine.
//
// Pass `fn` as a named object (std::move(work)), never as a lambda written in
// the co_await expression: g++ 12 destroys such a temporary twice when it
// captures anything with a destructor.
template <class Fn>
auto RunBlocking(BlockingPool& pool, Fn fn) -> Awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto loop = co_await boost::asio::this_coro::executor;
  Outcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
      [&pool, loop, &fn](auto handler) {
        boost::asio::post(pool.Executor(), [loop, fn = std::move(fn), handler = std::move(handler)]() mutable {
          Outcome out;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.value.emplace(fn());
            }
          } catch (...) {
            out.failure = std::current_exception();
          }
          boost::asio::post(loop, [handler = std::move(handler), out = std::move(out)]() mutable {
            std::move(handler)(std::move(out));
          });
        });
      },
      boost::asio::use_awaitable);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs `task` to its end on a private loop on the calling thread and returns
// its result (or rethrows its exception). For tests and start-up code, never
// on a loop thread.
template <class T>
T RunToEnd(Awaitable<T> task) {
  boost::asio::io_context io(1);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          result.emplace(0);
        } else {
          result.emplace(co_await std::move(task));
        }
      },
      [&failure](std::exception_ptr e) { failure = e; });
  boost::asio::io_context* outer = CurrentLoop();
  SetCurrentLoop(&io);
  io.run();
  SetCurrentLoop(outer);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace orvane::platform
