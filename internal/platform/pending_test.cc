#include "internal/platform/pending.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/event_loop.h"
#include "internal/platform/loop_context.h"

namespace orvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A piece of work that takes `delay` and then yields `text` (or throws).
Awaitable<std::string> after(milliseconds delay, std::string text, bool fail = false) {
  (void)co_await SleepFor(Context::Background(), delay);
  if (fail) throw std::runtime_error("work failed");
  co_return text;
}

TEST(PendingTest, TheCallerGoesOnBesideTheWorkAndTakesItsResultOnceDone) {
  struct Case {
    const char* name;
    milliseconds work;
    milliseconds limit;
    bool readyInTime;
  };
  const Case cases[] = {
      {"the work ends first", milliseconds(10), milliseconds(2000), true},
      {"the limit passes first", milliseconds(300), milliseconds(20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = RunToEnd([&]() -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      // Named first: g++ 12 destroys a temporary argument of a coroutine
      // inside a co_await expression twice.
      auto work = after(c.work, "chunk");
      auto pending = co_await Pending<std::string>::Start(std::move(work));
      const auto start = steady_clock::now();
      const bool ready = co_await pending->WaitUntil(start + c.limit);
      seen.push_back(ready ? "ready" : "waiting");
      // A wait that ends early wakes with the work, not with the limit.
      if (ready) seen.push_back(steady_clock::now() - start < milliseconds(1000) ? "early" : "late");
      seen.push_back(co_await pending->Get());
      co_return seen;
    }());
    const std::vector<std::string> want = c.readyInTime ? std::vector<std::string>{"ready", "early", "chunk"}
                                                        : std::vector<std::string>{"waiting", "chunk"};
    EXPECT_EQ(want, outcome);
  }
}

TEST(PendingTest, AnExceptionOfTheWorkComesOutOfGet) {
  const auto message = RunToEnd([]() -> Awaitable<std::string> {
    auto work = after(milliseconds(5), "", true);
    auto pending = co_await Pending<std::string>::Start(std::move(work));
    try {
      (void)co_await pending->Get();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ("work failed", message);
}

}  // namespace
}  // namespace orvane::platform
