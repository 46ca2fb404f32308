#include "internal/platform/off_loop.h"

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::platform {
namespace {

namespace asio = boost::asio;

// The chain's writer, used from a pool thread while the request's coroutine
// waits: everything but Flush only touches the writer's own state, which
// nothing on the loop touches meanwhile; Flush is run on the loop.
class PoolSideWriter final : public ResponseWriter {
 public:
  PoolSideWriter(ResponseWriter& w, asio::any_io_executor loop) : w_(w), loop_(std::move(loop)) {}

  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Error Write(std::string_view data) override { return w_.Write(data); }
  bool CanFlush() const override { return w_.CanFlush(); }
  void Flush() override {
    std::promise<void> flushed;
    asio::co_spawn(
        loop_,
        [this, &flushed]() -> Awaitable<void> {
          (void)co_await w_.FlushAsync();
          flushed.set_value();
        },
        [&flushed](std::exception_ptr failure) {
          if (failure) flushed.set_exception(failure);
        });
    flushed.get_future().get();
  }

 private:
  ResponseWriter& w_;
  const asio::any_io_executor loop_;
};

}  // namespace

AsyncHandler OffLoop(HandlerPool& pool, Handler handler) {
  return [&pool, handler = std::move(handler)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    auto loop = co_await asio::this_coro::executor;
    auto own = std::make_shared<CancelableContext>(WithCancel(WithoutCancel(r.ctx)));
    const Context requestCtx = r.ctx;
    r.ctx = own->ctx();
    std::stop_callback follow(requestCtx.StopToken(), [&pool, own] {
      if (!pool.Submit([own] { own->Cancel(); })) own->Cancel();
    });
    PoolSideWriter poolWriter(w, loop);
    // Carried in a struct: Asio would rethrow a bare exception_ptr before
    // the context is restored.
    struct Outcome {
      std::exception_ptr failure;
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        [&](auto resume) {
          // The pool takes copyable tasks; the resumption is shared so that a
          // refused task can still resume the coroutine.
          auto shared = std::make_shared<decltype(resume)>(std::move(resume));
          auto finish = [loop, shared](std::exception_ptr failed) {
            asio::post(loop, [shared, failed] { std::move(*shared)(Outcome{failed}); });
          };
          const bool taken = pool.Submit([&, finish] {
            std::exception_ptr failed;
            try {
              handler(poolWriter, r);
            } catch (...) {
              failed = std::current_exception();
            }
            finish(failed);
          });
          if (!taken) finish(std::make_exception_ptr(std::runtime_error("handler pool stopped")));
        },
        asio::use_awaitable);
    r.ctx = requestCtx;
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  };
}

}  // namespace orvane::platform
