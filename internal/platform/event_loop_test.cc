#include "internal/platform/event_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "internal/platform/loop_context.h"
#include "internal/platform/thread_name.h"

namespace orvane::platform {
namespace {

namespace asio = boost::asio;

TEST(EventLoopsTest, EachLoopRunsOnItsOwnNamedLoopThread) {
  EventLoops loops(3);
  loops.Start();
  ASSERT_EQ(loops.Size(), 3u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    std::promise<std::pair<std::string, bool>> seen;
    asio::post(loops.Next(), [&seen] { seen.set_value({ThisThreadName(), OnLoopThread()}); });
    auto [name, onLoop] = seen.get_future().get();
    EXPECT_TRUE(onLoop);
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"orvane-loop-0", "orvane-loop-1", "orvane-loop-2"}));
  EXPECT_FALSE(OnLoopThread());
  loops.Stop();
  loops.Stop();  // idempotent
}

TEST(EventLoopsTest, DefaultCountIsTheUsableProcessors) {
  EventLoops loops;
  EXPECT_EQ(loops.Size(), static_cast<std::size_t>(UsableProcessors()));
  EXPECT_GE(UsableProcessors(), 1);
}

// A failure that escapes a loop's handler, whether a plain handler's, a
// timer's or one a C callback's guard hands on, is told to the owner's
// handler with the loop's index and ends the process with status 1: the loop
// could not go on, and its connections would hang.
TEST(EventLoopsDeathTest, AnEscapingFailureIsReportedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(asio::io_context&)> fail;
    const char* what;
  };
  const Case cases[] = {
      {"handler", [](asio::io_context& io) { asio::post(io, [] { throw std::runtime_error("handler broke"); }); },
       "loop 1 failed: handler broke"},
      {"timer",
       [](asio::io_context& io) {
         auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(1));
         timer->async_wait([timer](const boost::system::error_code&) { throw std::logic_error("timer broke"); });
       },
       "loop 1 failed: timer broke"},
      {"callback",
       [](asio::io_context& io) {
         asio::post(io, [] {
           // As curl would call it: the guard answers the failure value.
           const int got = GuardCallback(-1, []() -> int { throw std::runtime_error("callback broke"); });
           std::fprintf(stderr, "callback answered %d\n", got);
         });
       },
       "callback answered -1.*loop 1 failed: callback broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          EventLoops loops(2, [](std::size_t loop, const std::string& what) {
            std::fprintf(stderr, "loop %zu failed: %s\n", loop, what.c_str());
          });
          loops.Start();
          c.fail(loops.Loop(1));
          std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        ::testing::ExitedWithCode(kLoopFailureExitStatus), c.what);
  }
}

// A coroutine on a loop hands work to the pool and resumes on its own loop
// with the result; a failure comes back as the exception.
TEST(BlockingPoolTest, RunBlockingReturnsToTheAwaitingLoop) {
  EventLoops loops(1);
  BlockingPool pool(2);
  loops.Start();
  std::promise<std::string> done;
  asio::co_spawn(
      loops.Loop(0),
      [&]() -> Awaitable<void> {
        std::string ranOn = co_await RunBlocking(pool, [] { return ThisThreadName(); });
        const bool backOnLoop = OnLoopThread();
        co_await RunBlocking(pool, [] {});
        std::string failure;
        try {
          co_await RunBlocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
        done.set_value(ranOn + "|" + (backOnLoop ? "loop" : "elsewhere") + "|" + failure);
      },
      asio::detached);
  const std::string got = done.get_future().get();
  EXPECT_EQ(got.substr(0, 13), "orvane-block-");
  EXPECT_NE(got.find("|loop|disk gone"), std::string::npos) << got;
}

TEST(BlockingPoolTest, ThreadsAreNamedOnceEach) {
  BlockingPool pool(3);
  std::mutex mu;
  std::set<std::string> names;
  std::vector<std::promise<void>> gates(3);
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  std::atomic<int> arrived{0};
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&, open] {
      {
        std::lock_guard lock(mu);
        names.insert(ThisThreadName());
      }
      // Hold every thread so the three tasks land on three threads.
      if (arrived.fetch_add(1) == 2) release.set_value();
      open.wait();
    });
  }
  open.wait();
  // Joined by the destructor; the names were taken before it.
  std::lock_guard lock(mu);
  EXPECT_EQ(names, (std::set<std::string>{"orvane-block-0", "orvane-block-1", "orvane-block-2"}));
}

// SleepFor ends at its time, or early with the context's error when the
// context ends on another thread or has already ended.
TEST(LoopContextTest, SleepForEndsAtItsTimeOrWithTheContext) {
  EventLoops loops(1);
  loops.Start();
  auto sleep = [&](Context ctx, std::chrono::milliseconds d) {
    auto done = std::make_shared<std::promise<std::pair<Error, std::chrono::milliseconds>>>();
    asio::co_spawn(
        loops.Loop(0),
        [ctx, d, done]() -> Awaitable<void> {
          const auto start = std::chrono::steady_clock::now();
          Error err = co_await SleepFor(ctx, d);
          done->set_value({err, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)});
        },
        asio::detached);
    return done->get_future();
  };

  auto [err, took] = sleep(Context(), std::chrono::milliseconds(30)).get();
  EXPECT_TRUE(err.ok());
  EXPECT_GE(took.count(), 30);

  CancelableContext cancel = WithCancel(Context());
  auto pending = sleep(cancel, std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(pending.get().first.IsCanceled());

  auto deadline = WithTimeout(Context(), std::chrono::milliseconds(20));
  EXPECT_TRUE(sleep(deadline, std::chrono::hours(1)).get().first.IsDeadlineExceeded());
  EXPECT_TRUE(sleep(cancel, std::chrono::hours(1)).get().first.IsCanceled());  // already ended
}

// A deadline set on a loop is a timer of that loop: the context ends there,
// not on the process-wide deadline thread; one released early never fires.
TEST(LoopContextTest, DeadlinesSetOnALoopEndOnThatLoop) {
  EventLoops loops(1);
  loops.Start();
  std::promise<std::string> endedOn;
  std::promise<void> set;
  std::optional<CancelableContext> held;
  std::optional<std::stop_callback<std::function<void()>>> watch;
  asio::post(loops.Loop(0), [&] {
    auto released = WithTimeout(Context(), std::chrono::milliseconds(10));  // released at once
    held.emplace(WithTimeout(Context(), std::chrono::milliseconds(30)));
    watch.emplace(held->ctx().StopToken(), std::function<void()>([&] { endedOn.set_value(ThisThreadName()); }));
    set.set_value();
  });
  set.get_future().wait();
  auto name = endedOn.get_future();
  ASSERT_EQ(std::future_status::ready, name.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ("orvane-loop-0", name.get());
  EXPECT_TRUE(held->ctx().Err().IsDeadlineExceeded());
  std::promise<void> released;
  asio::post(loops.Loop(0), [&] {
    watch.reset();
    held.reset();
    released.set_value();
  });
  released.get_future().wait();
}

}  // namespace
}  // namespace orvane::platform
