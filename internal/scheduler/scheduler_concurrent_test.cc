// Many request threads at once: submitting, waiting, running, giving up and
// being cancelled. Every loop is bounded and every wait has a deadline, so a
// fault shows as a failed expectation, not a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/platform/event_loop.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_name.h"
#include "internal/scheduler/scheduler.h"

namespace orvane::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// Raises `max` to `now` when `now` is higher, against other threads doing
// the same.
void raiseMax(std::atomic<int>& max, int now) {
  for (int seen = max.load(); now > seen && !max.compare_exchange_weak(seen, now);) {
  }
}

class SchedulerConcurrencyTest : public testing::Test {
 protected:
  SchedulerConcurrencyTest() : devNull_(std::fopen("/dev/null", "w")) {}
  ~SchedulerConcurrencyTest() override { std::fclose(devNull_); }

  std::FILE* devNull_;
  observability::Logger logger_{observability::LevelInfo, devNull_, "metadata_only"};
};

// Tasks handed out to their owners and not yet given back, published for the
// thread that plays the task endpoint.
class Published {
 public:
  void Add(std::shared_ptr<task::Task> t) {
    platform::MutexLock lock(&mu_);
    tasks_.push_back(std::move(t));
  }
  std::shared_ptr<task::Task> Pick(std::mt19937& rng) {
    platform::MutexLock lock(&mu_);
    if (tasks_.empty()) return nullptr;
    return tasks_[std::uniform_int_distribution<std::size_t>(0, tasks_.size() - 1)(rng)];
  }

 private:
  platform::Mutex mu_;
  std::vector<std::shared_ptr<task::Task>> tasks_ GUARDED_BY(mu_);
};

// Request threads run the intake's steps; one more thread cancels tasks the
// way the task endpoint does (Cancel, then Complete). Nobody may receive
// another's task, the running set may never exceed its limit, and every slot
// comes back.
TEST_F(SchedulerConcurrencyTest, ManyRequestsNeverShareTasksOrLoseSlots) {
  constexpr std::int64_t kMaxRunning = 4;
  constexpr int kThreads = 24;
  constexpr int kRounds = 40;
  Scheduler s(kMaxRunning, 1000, logger_);
  std::atomic<int> handedOut{0}, gaveUp{0}, wrongTask{0}, overLimit{0};
  std::atomic<bool> requestsDone{false};
  Published published;

  auto request = [&](int thread) {
    std::mt19937 rng(thread);
    for (int round = 0; round < kRounds; ++round) {
      auto t = task::NewTask(std::to_string(thread) + "-" + std::to_string(round), "req", "app",
                             "tenant", "chat", std::uniform_int_distribution<int>(0, 4)(rng),
                             false);
      ASSERT_TRUE(s.Submit(t).ok());
      published.Add(t);
      // Some callers are impatient, so give-ups and withdrawals mix with hand-outs.
      // A caller whose queued task is cancelled waits out its whole patience.
      const auto patience = round % 5 == 0 ? milliseconds(1) : milliseconds(2000);
      auto ctx = platform::WithTimeout(platform::Context::Background(), patience);
      auto got = s.GetNext(ctx, t);
      if (got) {
        ++handedOut;
        if (*got != t) ++wrongTask;
        if (s.RunningCount() > kMaxRunning) ++overLimit;
        (void)t->Transition(task::StateRunning);
        std::this_thread::yield();
        (void)t->Transition(task::StateCompleted);
      } else {
        ++gaveUp;
        (void)t->Transition(task::StateTimedOut);
      }
      s.Complete(t->ID);
    }
  };
  auto endpoint = [&] {
    std::mt19937 rng(12345);
    int cancels = 0;
    for (int i = 0; i < 5000 && cancels < 40 && !requestsDone.load(); ++i) {
      if (auto t = published.Pick(rng); t && s.GetTask(t->ID) && !t->IsTerminal()) {
        (void)t->Cancel("client requested cancellation");
        s.Complete(t->ID);
        ++cancels;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(request, i);
  std::thread canceller(endpoint);
  for (auto& th : threads) th.join();
  requestsDone.store(true);
  canceller.join();

  EXPECT_EQ(0, wrongTask.load());
  EXPECT_EQ(0, overLimit.load());
  EXPECT_EQ(kThreads * kRounds, handedOut.load() + gaveUp.load());
  EXPECT_GT(handedOut.load(), 0);
  EXPECT_EQ(0, s.RunningCount());
  EXPECT_EQ(0, s.QueueLength());
}

// Without cancellations, the owners themselves never run more than the limit
// at once, and every patient caller is served.
TEST_F(SchedulerConcurrencyTest, PatientCallersAreAllServedWithinTheLimit) {
  constexpr std::int64_t kMaxRunning = 3;
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  Scheduler s(kMaxRunning, 1000, logger_);
  std::atomic<int> runningNow{0}, maxSeen{0}, served{0};

  auto request = [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      auto t = task::NewTask(std::to_string(thread) + "-" + std::to_string(round), "req", "app",
                             "tenant", "chat", (thread + round) % 5, false);
      ASSERT_TRUE(s.Submit(t).ok());
      auto ctx = platform::WithTimeout(platform::Context::Background(), seconds(60));
      auto got = s.GetNext(ctx, t);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(t, *got);
      raiseMax(maxSeen, ++runningNow);
      std::this_thread::yield();
      --runningNow;
      ++served;
      s.Complete(t->ID);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(request, i);
  for (auto& th : threads) th.join();

  EXPECT_EQ(kThreads * kRounds, served.load());
  EXPECT_LE(maxSeen.load(), kMaxRunning);
  EXPECT_EQ(0, s.RunningCount());
  EXPECT_EQ(0, s.QueueLength());
}

// A reload changes the running limit while requests come and go: every
// caller is still served, never more run than the highest limit set, and
// every slot comes back.
TEST_F(SchedulerConcurrencyTest, ChangingTheRunningLimitWhileRequestsRunLosesNoSlot) {
  constexpr std::int64_t kLimits[] = {1, 4, 2, 6, 3};
  constexpr std::int64_t kHighest = 6;
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  Scheduler s(3, 1000, logger_);
  std::atomic<int> runningNow{0}, maxSeen{0}, served{0};
  std::atomic<bool> requestsDone{false};

  auto request = [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      auto t = task::NewTask(std::to_string(thread) + "-" + std::to_string(round), "req", "app",
                             "tenant", "chat", (thread + round) % 5, false);
      ASSERT_TRUE(s.Submit(t).ok());
      auto got = s.GetNext(platform::WithTimeout(platform::Context::Background(), seconds(60)), t);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(t, *got);
      raiseMax(maxSeen, ++runningNow);
      std::this_thread::yield();
      --runningNow;
      ++served;
      s.Complete(t->ID);
    }
  };
  auto reloader = [&] {
    for (std::size_t i = 0; i < 100000 && !requestsDone.load(); ++i) {
      s.Reconfigure(kLimits[i % std::size(kLimits)], 1000);
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(request, i);
  std::thread reloads(reloader);
  for (auto& th : threads) th.join();
  requestsDone.store(true);
  reloads.join();

  EXPECT_EQ(kThreads * kRounds, served.load());
  EXPECT_LE(maxSeen.load(), kHighest);
  EXPECT_EQ(0, s.RunningCount());
  EXPECT_EQ(0, s.QueueLength());
}

// Under the fair policy, with tenants, all priorities and one reserved slot:
// every patient caller is served, the low tasks never hold the reserved
// slot, and every slot comes back. A second run swaps the policy and the
// limits under load the way a reload does.
TEST_F(SchedulerConcurrencyTest, FairPolicyServesEveryoneAndKeepsTheReservedSlot) {
  constexpr std::int64_t kMaxRunning = 4;
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  config::SchedulerConfig fair;
  fair.max_running_tasks = kMaxRunning;
  fair.max_queued_tasks = 1000;
  fair.policy = "fair";
  fair.fairness = "weighted_fair_queue";
  fair.priority_aging_seconds = 1;
  fair.reserved_realtime_slots = 1;
  fair.tenant_weights = {{"t0", 3}};
  config::SchedulerConfig fifo = fair;
  fifo.policy = "fifo";
  config::SchedulerConfig noTurns = fair;
  noTurns.fairness = "none";
  noTurns.reserved_realtime_slots = 2;

  for (const bool reloads : {false, true}) {
    SCOPED_TRACE(reloads ? "with reloads" : "fair throughout");
    auto s = NewScheduler(fair, logger_);
    std::atomic<int> runningNow{0}, lowNow{0}, maxSeen{0}, maxLowSeen{0}, served{0};
    std::atomic<bool> requestsDone{false};
    auto request = [&](int thread) {
      for (int round = 0; round < kRounds; ++round) {
        auto t = task::NewTask(std::to_string(thread) + "-" + std::to_string(round), "req", "app",
                               "t" + std::to_string(thread % 3), "chat", (thread + round) % 5, false);
        ASSERT_TRUE(s->Submit(t).ok());
        auto got = s->GetNext(platform::WithTimeout(platform::Context::Background(), seconds(60)), t);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_EQ(t, *got);
        raiseMax(maxSeen, ++runningNow);
        if (!IsUrgent(*t)) raiseMax(maxLowSeen, ++lowNow);
        std::this_thread::yield();
        if (!IsUrgent(*t)) --lowNow;
        --runningNow;
        ++served;
        s->Complete(t->ID);
      }
    };
    auto reloader = [&] {
      const config::SchedulerConfig* settings[] = {&fifo, &noTurns, &fair};
      for (std::size_t i = 0; reloads && i < 100000 && !requestsDone.load(); ++i) {
        const config::SchedulerConfig& cfg = *settings[i % std::size(settings)];
        s->Reconfigure(i % 2 == 0 ? kMaxRunning : 2 * kMaxRunning, 1000,
                       NewNextTaskPolicy(cfg, platform::RealClock()));
        std::this_thread::sleep_for(milliseconds(1));
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(request, i);
    std::thread reloading(reloader);
    for (auto& th : threads) th.join();
    requestsDone.store(true);
    reloading.join();

    EXPECT_EQ(kThreads * kRounds, served.load());
    EXPECT_LE(maxSeen.load(), reloads ? 2 * kMaxRunning : kMaxRunning);
    if (!reloads) {
      EXPECT_LE(maxLowSeen.load(), kMaxRunning - 1);
    }
    EXPECT_EQ(0, s->RunningCount());
    EXPECT_EQ(0, s->QueueLength());
  }
}

// With the fallback re-check pushed out to a minute, a waiter can only return
// early if it was woken directly: by its context ending, or by its task
// becoming the one to hand out.
TEST_F(SchedulerConcurrencyTest, WaitersWakeDirectlyNotByPolling) {
  Scheduler s(1, 10, logger_, std::chrono::minutes(1));
  auto busy = task::NewTask("busy", "req", "app", "tenant", "chat", 0, false);
  auto cancelled = task::NewTask("cancelled", "req", "app", "tenant", "chat", 2, false);
  auto next = task::NewTask("next", "req", "app", "tenant", "chat", 1, false);
  ASSERT_TRUE(s.Submit(busy).ok());
  ASSERT_TRUE(s.GetNext(platform::Context::Background(), busy).has_value());
  ASSERT_TRUE(s.Submit(cancelled).ok());
  ASSERT_TRUE(s.Submit(next).ok());

  auto cancelCtx = platform::WithCancel(platform::Context::Background());
  const auto start = steady::now();
  auto cancelledResult = std::async(std::launch::async, [&] { return s.GetNext(cancelCtx, cancelled); });
  auto nextResult = std::async(std::launch::async, [&] {
    auto ctx = platform::WithTimeout(platform::Context::Background(), seconds(50));
    return s.GetNext(ctx, next);
  });
  // Let both reach their waits; correctness does not depend on it.
  std::this_thread::sleep_for(milliseconds(20));

  cancelCtx.Cancel();
  auto gotCancelled = cancelledResult.get();
  ASSERT_FALSE(gotCancelled.has_value());
  EXPECT_TRUE(gotCancelled.error().IsCanceled());

  s.Complete("busy");
  auto gotNext = nextResult.get();
  ASSERT_TRUE(gotNext.has_value()) << gotNext.error().message();
  EXPECT_EQ(next, *gotNext);

  // Generous: the fallback alone would have taken a minute.
  EXPECT_LT(steady::now() - start, seconds(30));
  s.Complete("next");
  s.Complete("cancelled");
  EXPECT_EQ(0, s.QueueLength());
}

// Hand-off down a chain: each owner, once served, completes and so frees the
// slot for the next; with the re-check at a minute the whole chain only
// finishes quickly if every Complete wakes the next owner directly.
TEST_F(SchedulerConcurrencyTest, CompleteWakesTheNextOwnerAlongAChain) {
  constexpr int kWaiters = 50;
  Scheduler s(1, 100, logger_, std::chrono::minutes(1));
  auto busy = task::NewTask("busy", "req", "app", "tenant", "chat", 0, false);
  ASSERT_TRUE(s.Submit(busy).ok());
  ASSERT_TRUE(s.GetNext(platform::Context::Background(), busy).has_value());

  std::vector<std::shared_ptr<task::Task>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(task::NewTask("w" + std::to_string(i), "req", "app", "tenant", "chat", 2, false));
    ASSERT_TRUE(s.Submit(tasks.back()).ok());
  }
  const auto start = steady::now();
  std::vector<std::future<bool>> done;
  for (const auto& t : tasks) {
    done.push_back(std::async(std::launch::async, [&s, t] {
      auto ctx = platform::WithTimeout(platform::Context::Background(), seconds(50));
      auto got = s.GetNext(ctx, t);
      if (!got || *got != t) return false;
      s.Complete(t->ID);
      return true;
    }));
  }
  s.Complete("busy");
  for (auto& d : done) EXPECT_TRUE(d.get());
  EXPECT_LT(steady::now() - start, seconds(30));
  EXPECT_EQ(0, s.RunningCount());
  EXPECT_EQ(0, s.QueueLength());
}

// Coroutines on two loops wait for slots: each freed slot resumes the chosen
// waiter on its own loop; a waiter whose context ends is withdrawn with the
// context's error while its task stays queued; a task that can be handed out
// at once goes to its owner even when the owner's context has ended.
TEST_F(SchedulerConcurrencyTest, CoroutinesAreResumedOnTheirOwnLoopsByTheHandOut) {
  platform::EventLoops loops(2);
  loops.Start();
  Scheduler s(1, 10, logger_, seconds(60));  // a long re-check: only direct hand-outs count
  auto newTask = [](const char* id) {
    return task::NewTask(id, "req", "app", "tenant", "chat", task::PriorityNormal, false);
  };
  struct Seen {
    std::string thread;
    std::string result;  // task id or error text
  };
  auto acquire = [&](std::size_t loop, platform::Context ctx, std::shared_ptr<task::Task> t) {
    auto seen = std::make_shared<std::promise<Seen>>();
    boost::asio::co_spawn(
        loops.Loop(loop),
        [&s, ctx, t, seen]() -> platform::Awaitable<void> {
          auto got = co_await s.Acquire(ctx, t);
          seen->set_value({platform::ThisThreadName(), got ? (*got)->ID : got.error().message()});
        },
        boost::asio::detached);
    return seen->get_future();
  };

  auto first = newTask("first");
  auto second = newTask("second");
  auto third = newTask("third");
  for (const auto& t : {first, second, third}) ASSERT_TRUE(s.Submit(t).ok());

  EXPECT_EQ("first", acquire(0, platform::Context(), first).get().result);
  auto patient = acquire(1, platform::Context(), second);
  auto leaving = platform::WithCancel(platform::Context());
  auto impatient = acquire(0, leaving, third);
  EXPECT_EQ(std::future_status::timeout, patient.wait_for(milliseconds(50)));

  leaving.Cancel();
  ASSERT_EQ(std::future_status::ready, impatient.wait_for(seconds(5)));
  EXPECT_EQ("context canceled", impatient.get().result);
  EXPECT_EQ(2, s.QueueLength());  // withdrawn from waiting, not from the queue

  const auto freed = steady::now();
  s.Complete("first");
  ASSERT_EQ(std::future_status::ready, patient.wait_for(seconds(5)));
  const Seen got = patient.get();
  EXPECT_LT(steady::now() - freed, milliseconds(500));
  EXPECT_EQ("second", got.result);
  EXPECT_EQ("orvane-loop-1", got.thread);

  s.Complete("second");
  EXPECT_EQ("third", acquire(0, leaving, third).get().result);  // handed out at once wins
  s.Complete("third");
  EXPECT_EQ(0, s.RunningCount());
  EXPECT_EQ(0, s.QueueLength());
}

}  // namespace
}  // namespace orvane::scheduler
