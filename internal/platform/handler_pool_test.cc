/*
 * Checks that blocked tasks each get a thread, that idle threads are reused and later exit, and
 * that Stop drains the pool before refusing work. Gate holds tasks at a known point so thread
 * counts can be read while they run. Conditions the pool gives no signal for are polled with
 * eventually. Waits on both give up after ten seconds, so a broken pool fails a test instead of
 * hanging it there.
 */
#include "internal/platform/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/platform/mutex.h"

namespace orvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// Counts tasks that started and lets them go together.
class Gate {
 public:
  void Arrive() {
    MutexLock lock(&mu_);
    ++arrived_;
    cv_.SignalAll();
  }
  // Blocks until Open() or 10 s.
  void Pass() {
    MutexLock lock(&mu_);
    const auto until = steady::now() + seconds(10);
    while (!open_ && steady::now() < until) cv_.WaitUntil(until);
  }
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool AwaitArrivals(int n) {
    MutexLock lock(&mu_);
    const auto until = steady::now() + seconds(10);
    while (arrived_ < n && steady::now() < until) cv_.WaitUntil(until);
    // Judged by the count, not the clock, so an arrival right at the deadline still passes.
    return arrived_ >= n;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  int arrived_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

bool eventually(const std::function<bool()>& cond) {
  const auto until = steady::now() + seconds(10);
  while (!cond()) {
    if (steady::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(HandlerPoolTest, BlockedTasksNeverHoldBackNewOnes) {
  HandlerPool pool;
  Gate gate;
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&gate] {
      gate.Arrive();
      gate.Pass();
    }));
  }
  // All run at once although none has finished.
  EXPECT_TRUE(gate.AwaitArrivals(kTasks));
  // Blocked threads never count as waiting, so each Submit found more queued tasks than waiters
  // and started a thread.
  EXPECT_EQ(static_cast<std::size_t>(kTasks), pool.Threads());
  gate.Open();
}

TEST(HandlerPoolTest, ReusesIdleThreadsAndLetsThemExit) {
  // Idle time must outlast the 10 ms polling step, or the single idle thread could exit before it
  // is seen.
  HandlerPool pool(milliseconds(200));
  std::set<std::thread::id> ids;
  Mutex mu;
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.Submit([&] {
      {
        MutexLock lock(&mu);
        ids.insert(std::this_thread::get_id());
      }
      done.store(true);
    }));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // Let the thread get back to waiting before the next task comes.
    ASSERT_TRUE(eventually([&] { return pool.IdleThreads() == 1; }));
  }
  {
    MutexLock lock(&mu);
    // With one waiter and one queued task, Submit only signals, so all ten tasks ran on the same
    // thread.
    EXPECT_EQ(1u, ids.size());
  }
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; }));
  // A new task after the idle exit still runs.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([&] { ran.store(true); }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(HandlerPoolTest, StopFinishesQueuedAndRunningTasksThenRefuses) {
  HandlerPool pool;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&finished] {
      std::this_thread::sleep_for(milliseconds(20));
      finished.fetch_add(1);
    }));
  }
  ASSERT_TRUE(pool.Submit([] { throw 42; }));  // swallowed; the thread survives
  pool.Stop();
  EXPECT_EQ(5, finished.load());
  // Stop empties the thread table before joining, and returns only after the joins.
  EXPECT_EQ(0u, pool.Threads());
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace orvane::platform
