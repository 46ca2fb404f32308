// Pending<T>: one coroutine started on the caller's loop that the caller goes
// on beside, waiting for its result with a time limit of its own choosing. A
// loop timer raced with the work, not a thread: a relay waits for the next
// backend chunk this way and writes something else meanwhile when the wait
// grows long.
//
// The work is not cancelled when a wait ends: whoever gave it must end it by
// its own means (for a backend read, its context) and then await Get, so that
// what the work refers to outlives it.
//
// Belongs to the loop it was started on: created, awaited and destroyed on
// that loop's thread only. The work's completion may come after the Pending
// is gone; it then touches only state shared with it.
#pragma once

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/awaitable.h"

namespace orvane::platform {

template <class T>
class Pending {
 public:
  // Starts `work` on the calling coroutine's loop; it runs from the caller's
  // next suspension on.
  static Awaitable<std::unique_ptr<Pending>> Start(Awaitable<T> work) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<State>(executor);
    boost::asio::co_spawn(
        executor,
        [state, work = std::move(work)]() mutable -> Awaitable<void> {
          state->value.emplace(co_await std::move(work));
          state->done = true;
          state->wake.cancel();
        },
        [state](std::exception_ptr failure) {
          if (!failure) return;
          state->failure = failure;
          state->done = true;
          state->wake.cancel();
        });
    co_return std::unique_ptr<Pending>(new Pending(std::move(state)));
  }

  // Whether the work has ended.
  bool Ready() const { return state_->done; }

  // Resumes once the work has ended (true) or `until` has passed (false),
  // whichever comes first.
  Awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point until) {
    if (state_->done) co_return true;
    if (until <= std::chrono::steady_clock::now()) co_return false;
    state_->wake.expires_at(until);
    boost::system::error_code ec;
    co_await state_->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return state_->done;
  }

  // The work's result once it has ended (an exception it threw is rethrown
  // here). Call once.
  Awaitable<T> Get() {
    // A statement of its own: g++ 12 miscompiles co_await in a loop's condition.
    for (;;) {
      const bool done = co_await WaitUntil(std::chrono::steady_clock::time_point::max());
      if (done) break;
    }
    if (state_->failure) std::rethrow_exception(state_->failure);
    co_return std::move(*state_->value);
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : wake(executor) {}
    boost::asio::steady_timer wake;  // cancelled when the work ends
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
  };

  explicit Pending(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const std::shared_ptr<State> state_;
};

}  // namespace orvane::platform
