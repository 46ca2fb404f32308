/*
 * Exercises contexts against real time; these threads set no event loop, so pending deadlines go
 * to the process-wide timer thread. The cases build chains of contexts, end one link by cancel,
 * deadline or scope exit, and read the outcome through Done, Err, the stop token or WaitFor. Waits
 * expected to end early get limits far above the expected time, which leaves room for a slow
 * machine.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.StopToken().stop_possible());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenWithTheParentsError) {
  auto root = WithCancel(Context());
  auto child = WithTimeout(root, 1h);
  auto grandchild = WithCancel(child);
  EXPECT_FALSE(grandchild.ctx().Done());
  // Runs the linked stop callbacks down the chain before returning, so the checks below need no
  // wait.
  root.Cancel();
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Err().IsCanceled());
  EXPECT_EQ("context canceled", grandchild.ctx().Err().message());
  EXPECT_TRUE(grandchild.ctx().StopToken().stop_requested());
}

TEST(ContextTest, DeadlineFiresStopTokenWithoutAnyoneAsking) {
  auto ctx = WithTimeout(Context(), 20ms);
  std::atomic<bool> fired{false};
  // Runs on the timer thread, hence the atomic flag. The end kind is stored before the stop
  // request, so Err() is settled once the flag is seen.
  std::stop_callback cb(ctx.ctx().StopToken(), [&] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.ctx().Err().IsDeadlineExceeded());
  EXPECT_EQ("context deadline exceeded", ctx.ctx().Err().message());
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto parent = WithTimeout(Context(), 10ms);
  // The hour is later than the inherited 10 ms, so the child arms no timer of its own and ends
  // through its parent.
  auto child = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.ctx().Deadline().has_value());
  EXPECT_EQ(*parent.ctx().Deadline(), *child.ctx().Deadline());
  EXPECT_TRUE(child.ctx().WaitFor(5s));
  EXPECT_TRUE(child.ctx().Err().IsDeadlineExceeded());
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  // Already past, so WithDeadline ends the node itself and arms no timer.
  auto ctx = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.ctx().Done());
  EXPECT_TRUE(ctx.ctx().Err().IsDeadlineExceeded());
}

TEST(ContextTest, ReleasingTheOwnerCancelsCopies) {
  Context copy;
  {
    auto owned = WithTimeout(Context(), 1h);
    copy = owned.ctx();
    EXPECT_FALSE(copy.Done());
  }
  EXPECT_TRUE(copy.Err().IsCanceled());
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto ctx = WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.ctx().WaitFor(10s));
  // Far below the 10 s limit, so only a wake-up by the cancel can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
}

const ContextKey kKeyA("a");
const ContextKey kKeyB("b");

TEST(ContextTest, ValuesAreFoundByKeyIdentityAndShareTheParentsLifetime) {
  auto root = WithCancel(Context());
  Context withA = WithValue(root, kKeyA, std::make_shared<const std::string>("one"));
  Context withB = WithValue(withA, kKeyB, std::make_shared<const int>(2));
  EXPECT_EQ("one", *withB.ValueAs<std::string>(kKeyA));
  EXPECT_EQ(2, *withB.ValueAs<int>(kKeyB));
  EXPECT_EQ(nullptr, withA.Value(kKeyB));
  // Lookup compares key addresses, so an equal name finds nothing.
  ContextKey sameName("a");
  EXPECT_EQ(nullptr, withB.Value(sameName));
  // A detached copy keeps the values and outlives the cancelled parent.
  Context detached = WithoutCancel(withB);
  root.Cancel();
  EXPECT_TRUE(withB.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.StopToken().stop_possible());
  EXPECT_EQ(2, *detached.ValueAs<int>(kKeyB));
}

TEST(ContextTest, ManyThreadsDerivingAndCancellingConcurrently) {
  auto root = WithCancel(Context());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        // Timeouts run from 0 to 458 µs (i = 7, j = 199 gives 259 + 199), all below the 2 ms wait,
        // so cancels, expiries and releases overlap across threads.
        auto c = WithTimeout(root, std::chrono::microseconds((i * 37 + j) % 500));
        auto d = WithCancel(c);
        if (j % 3 == 0) d.Cancel();
        if (d.ctx().WaitFor(2ms)) ++ended;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace orvane::platform
