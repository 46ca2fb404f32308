/*
 * Suspends a coroutine on a steady timer that the end of a context can cut short. SleepFor sets
 * the timer, registers a stop callback that posts a cancel to the coroutine's own executor, and
 * waits; WaitDone is the same wait with the longest duration.
 */
#include "internal/platform/loop_context.h"

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::platform {

namespace asio = boost::asio;

Awaitable<Error> SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) co_return ctx.Err();
  auto executor = co_await asio::this_coro::executor;
  // Shared with the stop callback's posted wake-up, which may run after this
  // coroutine has gone on.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  const auto now = std::chrono::steady_clock::now();
  // Compared before adding, because now plus a huge d, such as the nanoseconds::max() from
  // WaitDone, would overflow; such a wait gets the latest time point instead.
  timer->expires_at(d >= std::chrono::steady_clock::time_point::max() - now
                        ? std::chrono::steady_clock::time_point::max()
                        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (ctx.StopToken().stop_possible()) {
    wake.emplace(ctx.StopToken(), std::function<void()>([executor, weak = std::weak_ptr(timer)] {
                   asio::post(executor, [weak] {
                     if (auto t = weak.lock()) t->cancel();
                   });
                 }));
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Expiry and cancel both resume here, so the context and not ec decides the result: if both
  // happened, the context's error wins.
  co_return ctx.Done() ? ctx.Err() : Error();
}

Awaitable<Error> WaitDone(const Context& ctx) {
  co_return co_await SleepFor(ctx, std::chrono::nanoseconds::max());
}

}  // namespace orvane::platform
