#include "internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/scheduler/test_helpers.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/memory_file.h"

namespace orvane::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The lines of the scheduler's log output, each parsed.
std::vector<nlohmann::json> logLines(testutil::MemoryFile& sink) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : sink.Lines()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class SchedulerTest : public testing::Test {
 protected:
  // A task created one millisecond after the previous one.
  std::shared_ptr<task::Task> newTask(std::string id, task::TaskPriority priority) {
    clock_.Advance(milliseconds(1));
    return task::NewTask(std::move(id), "req", "app", "tenant", "chat", priority, false, clock_);
  }
  std::unique_ptr<Scheduler> newScheduler(std::int64_t maxRunning, std::int64_t maxQueued) {
    return std::make_unique<Scheduler>(maxRunning, maxQueued, logger_);
  }
  static platform::Context ended() { return testutil::Ended(); }
  static bool handedOutAtOnce(Scheduler& s, const std::shared_ptr<task::Task>& t) {
    return testutil::HandedOutAtOnce(s, t);
  }

  testutil::FakeClock clock_;
  testutil::MemoryFile sink_;
  observability::Logger logger_{observability::LevelInfo, sink_.file(), "metadata_only"};
};

TEST_F(SchedulerTest, HandsOutByPriorityThenCreationTimeNotSubmissionOrder) {
  struct Case {
    std::string name;
    std::vector<task::TaskPriority> created;  // priorities in creation order: tasks "0", "1", ...
    std::vector<int> submitted;               // indices in submission order
    std::vector<int> want;                    // indices in hand-out order
  };
  const Case cases[] = {
      {"P1 submitted after P3 goes first", {3, 1}, {0, 1}, {1, 0}},
      {"equal priority by creation, later-created submitted first", {2, 2}, {1, 0}, {0, 1}},
      {"mixed", {2, 4, 0, 2, 1, 0}, {5, 1, 3, 0, 4, 2}, {2, 5, 4, 0, 3, 1}},
      {"priority 7 after 0 to 6", {7, 6, 5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7},
       {7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newScheduler(100, 100);
    std::vector<std::shared_ptr<task::Task>> tasks;
    for (std::size_t i = 0; i < c.created.size(); ++i) {
      tasks.push_back(newTask(std::to_string(i), c.created[i]));
    }
    for (int i : c.submitted) ASSERT_TRUE(s->Submit(tasks[i]).ok());
    for (int i : c.want) {
      // Nobody but the head's owner can take it.
      for (const auto& other : tasks) {
        if (other != tasks[i] && s->GetTask(other->ID) && other->GetState() == "QUEUED") {
          EXPECT_FALSE(handedOutAtOnce(*s, other)) << "task " << other->ID << " before " << i;
        }
      }
      ASSERT_TRUE(handedOutAtOnce(*s, tasks[i])) << "task " << i;
      ASSERT_TRUE(tasks[i]->Transition(task::StateRunning).ok());
    }
    EXPECT_EQ(0, s->QueueLength());
    EXPECT_EQ(static_cast<std::int64_t>(tasks.size()), s->RunningCount());
  }
}

TEST_F(SchedulerTest, SubmitLogsTaskQueuedWithPriorityNameAndQueueLength) {
  auto s = newScheduler(8, 10);
  ASSERT_TRUE(s->Submit(newTask("a", 1)).ok());
  ASSERT_TRUE(s->Submit(newTask("b", 7)).ok());
  ASSERT_TRUE(s->Submit(newTask("c", -1)).ok());

  const auto lines = logLines(sink_);
  ASSERT_EQ(3u, lines.size());
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "P1"}, {"b", "P2"}, {"c", "P2"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ("INFO", lines[i]["level"]);
    EXPECT_EQ("task_queued", lines[i]["event"]);
    EXPECT_EQ("task queued", lines[i]["message"]);
    EXPECT_EQ(want[i].first, lines[i]["task_id"]);
    EXPECT_EQ(want[i].second, lines[i]["extra"]["priority"]);
    EXPECT_EQ(static_cast<int>(i + 1), lines[i]["extra"]["queue_length"]);
  }
}

TEST_F(SchedulerTest, FullQueueRefusesAndStaysTheSame) {
  auto s = newScheduler(1, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->Submit(newTask(std::to_string(i), 2)).ok());
  auto extra = newTask("extra", 0);
  EXPECT_EQ("queue full", s->Submit(extra).message());
  EXPECT_EQ(3, s->QueueLength());
  EXPECT_EQ(nullptr, s->GetTask("extra"));
  EXPECT_EQ(3u, logLines(sink_).size()) << "a refused task is not logged";
}

TEST_F(SchedulerTest, EndedContextGetsTaskOnlyWhenItCanBeHandedOutAtOnce) {
  auto s = newScheduler(1, 10);
  auto first = newTask("first", 2);
  auto second = newTask("second", 2);
  ASSERT_TRUE(s->Submit(first).ok());
  ASSERT_TRUE(s->Submit(second).ok());

  auto got = s->GetNext(ended(), first);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(first, *got);

  // No free slot: the ended context's error, and the task stays queued.
  auto refused = s->GetNext(ended(), second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().IsCanceled());
  EXPECT_EQ("context canceled", refused.error().message());
  EXPECT_EQ(second, s->GetTask("second"));
  EXPECT_EQ(1, s->QueueLength());
  EXPECT_EQ(1, s->RunningCount());
}

TEST_F(SchedulerTest, TakeAtOnceHandsOutOnlyTheChosenTaskWhileASlotIsFree) {
  auto s = newScheduler(2, 10);
  auto low = newTask("low", task::PriorityLow);
  auto high = newTask("high", task::PriorityHigh);
  auto later = newTask("later", task::PriorityHigh);
  for (const auto& t : {low, high, later}) ASSERT_TRUE(s->Submit(t).ok());

  EXPECT_FALSE(s->TakeAtOnce(low));  // "high" and "later" come first
  EXPECT_TRUE(s->TakeAtOnce(high));
  EXPECT_TRUE(s->TakeAtOnce(later));
  EXPECT_FALSE(s->TakeAtOnce(low));  // no free slot
  EXPECT_EQ(low, s->GetTask("low"));
  EXPECT_EQ(1, s->QueueLength());
  EXPECT_EQ(2, s->RunningCount());

  s->Complete("high");
  EXPECT_TRUE(s->TakeAtOnce(low));
  EXPECT_FALSE(s->TakeAtOnce(low));  // already running
  EXPECT_EQ(0, s->QueueLength());
  EXPECT_EQ(2, s->RunningCount());
}

TEST_F(SchedulerTest, GetTaskFindsQueuedAndRunningButNotCompleted) {
  auto s = newScheduler(1, 10);
  auto a = newTask("a", 2);
  auto b = newTask("b", 2);
  ASSERT_TRUE(s->Submit(a).ok());
  ASSERT_TRUE(s->Submit(b).ok());
  ASSERT_TRUE(handedOutAtOnce(*s, a));

  EXPECT_EQ(a, s->GetTask("a"));  // running
  EXPECT_EQ(b, s->GetTask("b"));  // queued
  EXPECT_EQ(nullptr, s->GetTask("never-issued"));
  s->Complete("a");
  EXPECT_EQ(nullptr, s->GetTask("a"));
  EXPECT_EQ(0, s->RunningCount());
}

TEST_F(SchedulerTest, CompleteWithdrawsQueuedTaskAndIgnoresUnknownIDs) {
  auto s = newScheduler(1, 10);
  std::vector<std::shared_ptr<task::Task>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(newTask(std::to_string(i), 4 - i % 3));
    ASSERT_TRUE(s->Submit(tasks.back()).ok());
  }
  s->Complete("nobody");
  EXPECT_EQ(5, s->QueueLength());

  // Withdraw from the middle of the heap; the rest keep their order.
  // Priorities by index: 4, 3, 2, 4, 3 -> order 2, 1, 4, 0, 3.
  s->Complete("1");
  EXPECT_EQ(4, s->QueueLength());
  EXPECT_EQ(nullptr, s->GetTask("1"));
  for (int i : {2, 4, 0, 3}) {
    ASSERT_TRUE(handedOutAtOnce(*s, tasks[i])) << i;
    s->Complete(tasks[i]->ID);
  }
  EXPECT_FALSE(handedOutAtOnce(*s, tasks[1]));
  EXPECT_EQ(0, s->RunningCount());
}

TEST_F(SchedulerTest, GetNextForTaskNotQueuedEndsWithTheDeadline) {
  auto s = newScheduler(1, 10);
  auto stranger = newTask("stranger", 0);
  auto ctx = platform::WithTimeout(platform::Context::Background(), milliseconds(50));
  auto got = s->GetNext(ctx, stranger);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsDeadlineExceeded());
  EXPECT_EQ(0, s->RunningCount());
}

// With one slot busy, a waiting P3 (submitted first) and a waiting P1: the
// freed slot goes to P1 and P3 keeps waiting until the next one frees.
TEST_F(SchedulerTest, FreedSlotGoesToTheHeadsOwner) {
  auto s = newScheduler(1, 10);
  auto busy = newTask("busy", 0);
  auto low = newTask("low", 3);
  auto high = newTask("high", 1);
  ASSERT_TRUE(s->Submit(busy).ok());
  ASSERT_TRUE(handedOutAtOnce(*s, busy));
  ASSERT_TRUE(s->Submit(low).ok());
  ASSERT_TRUE(s->Submit(high).ok());

  auto wait = [&](std::shared_ptr<task::Task> t) {
    return std::async(std::launch::async, [&s, t] {
      auto ctx = platform::WithTimeout(platform::Context::Background(), seconds(20));
      return s->GetNext(ctx, t);
    });
  };
  auto lowResult = wait(low);
  auto highResult = wait(high);
  s->Complete("busy");

  auto gotHigh = highResult.get();
  ASSERT_TRUE(gotHigh.has_value()) << gotHigh.error().message();
  EXPECT_EQ(high, *gotHigh);
  EXPECT_EQ(std::future_status::timeout, lowResult.wait_for(milliseconds(50)));
  EXPECT_EQ(1, s->QueueLength());

  s->Complete("high");
  auto gotLow = lowResult.get();
  ASSERT_TRUE(gotLow.has_value()) << gotLow.error().message();
  EXPECT_EQ(low, *gotLow);
}

// The order of service is the policy's: here the newest task first, and
// nobody while the policy holds the slots back. The queue's limits, the
// hand-off to the chosen task's own waiter and withdrawal stay the
// scheduler's.
TEST_F(SchedulerTest, APolicyChoosesWhoGetsTheNextSlot) {
  class NewestFirstUpToTwo final : public NextTaskPolicy {
   public:
    std::shared_ptr<task::Task> Choose(const PriorityQueue& queue, const Slots& slots, const StartFilter&) override {
      if (slots.running >= 2) return nullptr;  // a cap of its own, below the scheduler's
      std::shared_ptr<task::Task> newest;
      for (const char* id : {"a", "b", "c", "d"}) {
        if (auto t = queue.Find(id); t && (!newest || t->CreatedAtMonotonic > newest->CreatedAtMonotonic)) newest = t;
      }
      return newest;
    }
  };
  Scheduler s(10, 10, logger_, Scheduler::kRecheckInterval, std::make_unique<NewestFirstUpToTwo>());
  std::vector<std::shared_ptr<task::Task>> tasks;
  for (const char* id : {"a", "b", "c", "d"}) {
    tasks.push_back(newTask(id, 2));
    ASSERT_TRUE(s.Submit(tasks.back()).ok());
  }
  EXPECT_FALSE(handedOutAtOnce(s, tasks[0]));  // not chosen, though it heads the queue
  EXPECT_TRUE(handedOutAtOnce(s, tasks[3]));
  EXPECT_TRUE(handedOutAtOnce(s, tasks[2]));
  EXPECT_FALSE(handedOutAtOnce(s, tasks[1]));  // the policy keeps two running at most
  EXPECT_EQ(2, s.QueueLength());

  // A freed slot wakes the chosen task's waiter.
  auto waiting = std::async(std::launch::async, [&] {
    return s.GetNext(platform::WithTimeout(platform::Context::Background(), seconds(20)), tasks[1]);
  });
  s.Complete("d");
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(tasks[1], *got);
  EXPECT_EQ(1, s.QueueLength());
  EXPECT_EQ(2, s.RunningCount());
}

// A task cancelled through the task endpoint while queued is withdrawn: it no
// longer counts, is never handed out even when a slot frees, and its waiting
// caller ends with its own deadline.
TEST_F(SchedulerTest, CancelledAndWithdrawnTaskIsNeverHandedOut) {
  auto s = newScheduler(1, 10);
  auto busy = newTask("busy", 2);
  auto victim = newTask("victim", 0);
  ASSERT_TRUE(s->Submit(busy).ok());
  ASSERT_TRUE(handedOutAtOnce(*s, busy));
  ASSERT_TRUE(s->Submit(victim).ok());

  auto result = std::async(std::launch::async, [&] {
    auto ctx = platform::WithTimeout(platform::Context::Background(), milliseconds(300));
    return s->GetNext(ctx, victim);
  });
  ASSERT_TRUE(victim->Cancel("client requested cancellation").ok());
  s->Complete("victim");
  EXPECT_EQ(0, s->QueueLength());
  s->Complete("busy");  // a free slot, but nothing to hand out

  auto got = result.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsDeadlineExceeded());
  EXPECT_EQ(0, s->RunningCount());
  EXPECT_EQ("CANCELLED", victim->GetState());
}

// A lower running limit takes no slot back: the tasks above it run on, the
// count never goes below zero as they end, and the queue's head waits until
// fewer than the new limit run; then it is served one at a time.
TEST_F(SchedulerTest, LowerRunningLimitLetsRunningTasksEndBeforeTheNextIsHandedOut) {
  auto s = newScheduler(3, 10);
  std::vector<std::shared_ptr<task::Task>> running;
  for (const char* id : {"r0", "r1", "r2"}) {
    running.push_back(newTask(id, 2));
    ASSERT_TRUE(s->Submit(running.back()).ok());
    ASSERT_TRUE(handedOutAtOnce(*s, running.back()));
  }
  auto next = newTask("next", 0);
  auto after = newTask("after", 0);
  ASSERT_TRUE(s->Submit(next).ok());
  ASSERT_TRUE(s->Submit(after).ok());

  s->Reconfigure(1, 10);
  EXPECT_EQ(3, s->RunningCount());
  s->Complete("r0");
  EXPECT_FALSE(handedOutAtOnce(*s, next)) << "two still run, above the limit of one";
  s->Complete("r1");
  EXPECT_FALSE(handedOutAtOnce(*s, next)) << "one still runs, at the limit";
  s->Complete("r2");
  s->Complete("r2");  // a second release of the same task frees nothing more
  EXPECT_EQ(0, s->RunningCount());
  ASSERT_TRUE(handedOutAtOnce(*s, next));
  EXPECT_FALSE(handedOutAtOnce(*s, after));
  s->Complete("next");
  EXPECT_TRUE(handedOutAtOnce(*s, after));
  EXPECT_EQ(1, s->RunningCount());
}

// A higher running limit hands the new slots to the waiting owners at once,
// in the queue's order, with no slot freed and no re-check: the re-check is a
// minute away.
TEST_F(SchedulerTest, HigherRunningLimitHandsTheNewSlotsToWaitersInQueueOrder) {
  Scheduler s(1, 10, logger_, std::chrono::minutes(1));
  auto busy = newTask("busy", 0);
  ASSERT_TRUE(s.Submit(busy).ok());
  ASSERT_TRUE(handedOutAtOnce(s, busy));
  auto low = newTask("low", 4);
  auto mid = newTask("mid", 2);
  auto high = newTask("high", 1);
  for (const auto& t : {low, mid, high}) ASSERT_TRUE(s.Submit(t).ok());
  auto wait = [&s](std::shared_ptr<task::Task> t) {
    return std::async(std::launch::async, [&s, t] {
      return s.GetNext(platform::WithTimeout(platform::Context::Background(), seconds(20)), t);
    });
  };
  auto lowResult = wait(low);
  auto midResult = wait(mid);
  auto highResult = wait(high);
  // No slot is free, so none of them can return; the pause lets all three
  // register as waiters, so that only the new limit can hand their tasks out.
  ASSERT_EQ(std::future_status::timeout, highResult.wait_for(milliseconds(200)));

  const auto start = std::chrono::steady_clock::now();
  s.Reconfigure(3, 10);
  auto gotHigh = highResult.get();
  auto gotMid = midResult.get();
  ASSERT_TRUE(gotHigh.has_value()) << gotHigh.error().message();
  ASSERT_TRUE(gotMid.has_value()) << gotMid.error().message();
  EXPECT_EQ(high, *gotHigh);
  EXPECT_EQ(mid, *gotMid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(std::future_status::timeout, lowResult.wait_for(milliseconds(50))) << "three run, the new limit";
  EXPECT_EQ(3, s.RunningCount());

  s.Complete("busy");
  auto gotLow = lowResult.get();
  ASSERT_TRUE(gotLow.has_value()) << gotLow.error().message();
  EXPECT_EQ(low, *gotLow);
}

// A lower queue limit keeps what waits and refuses submissions, with the
// usual text, until the queue is shorter than the new limit.
TEST_F(SchedulerTest, LowerQueueLimitRefusesUntilTheQueueIsShorter) {
  auto s = newScheduler(1, 10);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->Submit(newTask(id, 2)).ok());
  s->Reconfigure(1, 2);
  EXPECT_EQ(3, s->QueueLength());
  EXPECT_EQ("queue full", s->Submit(newTask("d", 0)).message());
  s->Complete("a");
  EXPECT_EQ("queue full", s->Submit(newTask("e", 0)).message());
  s->Complete("b");
  EXPECT_TRUE(s->Submit(newTask("f", 0)).ok());
  EXPECT_EQ(2, s->QueueLength());
}

}  // namespace
}  // namespace orvane::scheduler
