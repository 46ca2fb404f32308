/*
 * Tests the fair order of service at two levels. The table tests drive a FairPolicy directly,
 * playing the scheduler's part themselves: they choose, remove the task from the queue, report the
 * start and count the slot. The fixture tests then run a Scheduler with the policy inside, where
 * waiting tasks sit in GetNext on threads of their own. Task ages come from a fake clock that
 * moves only when a test advances it, while the short waits on futures pass in real time.
 */
#include "internal/scheduler/fair_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_helpers.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/memory_file.h"

namespace orvane::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the creation time from `clock`, so a test has to advance the clock before it calls this,
// not after. The fixed arguments play no part in the order of service.
std::shared_ptr<task::Task> newTask(const std::string& id, const std::string& tenant, task::TaskPriority priority,
                                    const platform::Clock& clock) {
  return task::NewTask(id, "req", "app", tenant, "chat", priority, false, clock);
}

TEST(FairPolicyTest, WaitingRaisesPriorityOneLevelPerAgingPeriodDownToP0) {
  struct Case {
    task::TaskPriority submitted;
    int waitedSeconds;
    int agingSeconds;
    task::TaskPriority want;
  };
  // Rows on both sides of a period's end pin the rounding: 29 s of a 30 s period raises nothing,
  // 30 s raises one level. P2 after three periods of 1 s would reach -1 and is held at 0, while P7
  // after five of them is still at P2.
  const Case cases[] = {
      {4, 0, 30, 4},   {4, 29, 30, 4},  {4, 30, 30, 3},  {4, 89, 30, 2},   {4, 90, 30, 1},
      {4, 120, 30, 0}, {4, 999, 30, 0}, {1, 31, 30, 0},  {0, 999, 30, 0},  {2, 3, 1, 0},
      {7, 5, 1, 2},    {3, 59, 60, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P" << c.submitted << " after " << c.waitedSeconds << " s, period "
                                    << c.agingSeconds);
    testutil::FakeClock clock;
    FairPolicyOptions options;
    options.agingPeriod = seconds(c.agingSeconds);
    FairPolicy policy(options, clock);
    auto t = newTask("t", "tenant", c.submitted, clock);
    clock.Advance(seconds(c.waitedSeconds));
    EXPECT_EQ(c.want, policy.EffectivePriority(*t, clock.Monotonic()));
  }
}

// The four rules together, as the order in which free slots are handed out
// with the clock standing at `now`: every task is queued before the first
// choice, and the case ends when the policy leaves a slot free or none is
// left.
TEST(FairPolicyTest, ReservedSlotsThenEffectivePriorityThenTenantTurnThenCreation) {
  struct QueuedTask {
    std::string id;
    std::string tenant;
    task::TaskPriority priority;
    int createdAt;  // seconds
  };
  // The members with defaults come last, and the rows fill them by position: now, limit, running,
  // runningUrgent, reserved, weights, started, tenantTurns, cannotStart. A new member anywhere but
  // at the end would shift the values of the longer rows.
  struct Case {
    std::string name;
    std::vector<QueuedTask> tasks;
    std::vector<std::string> want;
    int now = 10;  // seconds; the aging period is 30
    std::int64_t limit = 100, running = 0, runningUrgent = 0, reserved = 0;
    std::map<std::string, std::int64_t> weights = {};
    std::vector<std::string> started = {};  // tenants served before, in order
    bool tenantTurns = true;
    std::set<std::string> cannotStart = {};  // tasks the start filter turns down (a full model)
  };
  // In the weight 2 row, a's tag moves 360360 per start and b's 720720. a1 and b1 both start from
  // 0, a2 from 360360, then a3 and b2 tie at 720720 and the older a3 wins. In the newcomer row
  // three earlier starts leave the virtual time at 1441440 and a's tag at 2162160. b1 therefore
  // starts from 1441440 and b2 already ties with a1; counted from zero, b would have had three
  // turns before a1.
  const Case cases[] = {
      {"priority before creation", {{"p2", "a", 2, 0}, {"p1", "a", 1, 1}}, {"p1", "p2"}},
      {"aged P4 ties a fresh P1 and is older", {{"old", "a", 4, 0}, {"new", "a", 1, 90}}, {"old", "new"}, 90},
      {"a second short of three periods", {{"old", "a", 4, 0}, {"new", "a", 1, 89}}, {"new", "old"}, 89},
      {"aging stops at P0", {{"old", "a", 4, 0}, {"rt", "a", 0, 500}}, {"old", "rt"}, 500},
      {"tenants alternate at equal priority",
       {{"a1", "a", 2, 0}, {"a2", "a", 2, 1}, {"a3", "a", 2, 2}, {"b1", "b", 2, 3}, {"b2", "b", 2, 4}},
       {"a1", "b1", "a2", "b2", "a3"}},
      {"turns only within one effective priority",
       {{"a1", "a", 1, 0}, {"a2", "a", 1, 1}, {"b1", "b", 2, 2}},
       {"a1", "a2", "b1"}},
      {"aged tasks take turns among tenants like the rest",
       {{"b1", "b", 3, 0}, {"a1", "a", 1, 60}, {"a2", "a", 1, 61}},
       {"a1", "b1", "a2"},
       62, 100, 0, 0, 0, {}, {"b"}},
      {"weight 2 gets two turns to one",
       {{"a1", "a", 2, 0}, {"a2", "a", 2, 1}, {"a3", "a", 2, 2}, {"a4", "a", 2, 3}, {"b1", "b", 2, 4},
        {"b2", "b", 2, 5}, {"b3", "b", 2, 6}},
       {"a1", "b1", "a2", "a3", "b2", "a4", "b3"},
       10, 100, 0, 0, 0, {{"a", 2}}},
      {"a tenant served before waits its turn",
       {{"a1", "a", 2, 0}, {"b1", "b", 2, 1}, {"a2", "a", 2, 2}},
       {"b1", "a1", "a2"},
       10, 100, 0, 0, 0, {}, {"a"}},
      {"a newcomer competes from the current turn, not from zero",
       {{"a1", "a", 2, 0}, {"a2", "a", 2, 1}, {"b1", "b", 2, 2}, {"b2", "b", 2, 3}, {"b3", "b", 2, 4},
        {"b4", "b", 2, 5}},
       {"b1", "a1", "b2", "a2", "b3", "b4"},
       10, 100, 0, 0, 0, {}, {"a", "a", "a"}},
      {"fairness none: creation decides within a priority",
       {{"a1", "a", 2, 0}, {"a2", "a", 2, 1}, {"b1", "b", 2, 2}},
       {"a1", "a2", "b1"},
       10, 100, 0, 0, 0, {}, {}, false},
      {"low tasks stop at the limit less the reserved slots",
       {{"x", "a", 3, 0}, {"y", "a", 3, 1}, {"z", "a", 2, 2}},
       {"z", "x"},
       3, 4, 1, 0, 1},
      {"running P0/P1 tasks do not count against the low tasks' share",
       {{"x", "a", 3, 0}, {"y", "a", 3, 1}},
       {"x"},
       3, 3, 2, 2, 1},
      {"a P0/P1 task takes a reserved slot the low ones may not",
       {{"x", "a", 3, 0}, {"r", "b", 0, 1}, {"h", "b", 1, 2}},
       {"r", "h"},
       3, 5, 3, 0, 2},
      {"an aged task never enters a reserved slot",
       {{"old", "a", 4, 0}, {"new", "a", 1, 199}},
       {"new"},
       200, 2, 1, 0, 1},
      {"with nothing reserved an aged task takes the last slot",
       {{"old", "a", 4, 0}, {"new", "a", 1, 199}},
       {"old"},
       200, 2, 1, 0, 0},
      {"a task that cannot start is passed over, its tenant's turn kept",
       {{"a1", "a", 1, 0}, {"a2", "a", 2, 1}, {"b1", "b", 2, 2}},
       {"a2", "b1"},
       10, 100, 0, 0, 0, {}, {}, true, {"a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeClock clock;
    FairPolicyOptions options;
    options.reservedRealtimeSlots = c.reserved;
    options.tenantTurns = c.tenantTurns;
    options.tenantWeights = c.weights;
    FairPolicy policy(options, clock);
    // Started looks only at the tenant, so the ID and priority of these tasks do not matter. They
    // never enter the queue or the slot counts; they only move the tags before the first choice.
    for (const std::string& tenant : c.started) policy.Started(*newTask("before", tenant, 2, clock));

    // The clock is stepped from one creation time to the next, so the tasks have to be taken in
    // that order to keep each step from being negative. The stable sort leaves tasks created in
    // the same second in the order of their row.
    std::vector<QueuedTask> byCreation = c.tasks;
    std::stable_sort(byCreation.begin(), byCreation.end(),
                     [](const QueuedTask& a, const QueuedTask& b) { return a.createdAt < b.createdAt; });
    PriorityQueue queue;
    int clockAt = 0;
    for (const QueuedTask& q : byCreation) {
      clock.Advance(seconds(q.createdAt - clockAt));
      clockAt = q.createdAt;
      queue.Push(newTask(q.id, q.tenant, q.priority, clock));
    }
    // A row's `now` must not lie before its last creation time, or this step would be negative.
    clock.Advance(seconds(c.now - clockAt));

    Slots slots{c.limit, c.running, c.runningUrgent};
    std::vector<std::string> got;
    // The counts are raised after each start because the reserved slots are judged by them. With
    // limit 4, one low task running and one slot reserved, z and x bring the low tasks to 3, which
    // is 4 - 1, so Choose returns null for y and the loop ends with a slot still free.
    while (!queue.Empty() && slots.running < slots.limit) {
      const StartFilter canStart = [&c](const task::Task& t) { return !c.cannotStart.contains(t.ID); };
      // Rows without refused tasks pass an empty filter, so Choose is tested both with and without
      // one.
      const std::shared_ptr<task::Task> t = policy.Choose(queue, slots, c.cannotStart.empty() ? nullptr : canStart);
      if (!t) break;
      got.push_back(t->ID);
      queue.Remove(t->ID);
      policy.Started(*t);
      ++slots.running;
      if (IsUrgent(*t)) ++slots.runningUrgent;
    }
    EXPECT_EQ(c.want, got);
  }
}

// The fair policy inside the scheduler: the slot it keeps free, the clock it
// ages by, and the settings that choose it.
class FairSchedulingTest : public testing::Test {
 protected:
  // An aging period of 30 s means that a P4 task needs 90 s to compete as P1. The queue limit is
  // far above what these tests submit, so Submit has no reason to refuse a task for lack of room.
  config::SchedulerConfig fairConfig(std::int64_t maxRunning, std::int64_t reserved) {
    config::SchedulerConfig cfg;
    cfg.max_running_tasks = maxRunning;
    cfg.max_queued_tasks = 100;
    cfg.policy = "fair";
    cfg.fairness = "weighted_fair_queue";
    cfg.priority_aging_seconds = 30;
    cfg.reserved_realtime_slots = reserved;
    return cfg;
  }
  std::shared_ptr<task::Task> submitted(Scheduler& s, const std::string& id, const std::string& tenant,
                                        task::TaskPriority priority) {
    // Gives each task a creation time of its own, in the order of submission, so that creation
    // decides a tie before the ID can.
    clock_.Advance(milliseconds(1));
    auto t = newTask(id, tenant, priority, clock_);
    EXPECT_TRUE(s.Submit(t).ok());
    return t;
  }
  static platform::Context ended() { return testutil::Ended(); }
  static bool handedOutAtOnce(Scheduler& s, const std::shared_ptr<task::Task>& t) {
    return testutil::HandedOutAtOnce(s, t);
  }
  // The thread shares ownership of the task but only refers to the scheduler, which therefore has
  // to outlive the future. A future from std::async blocks in its destructor until the thread
  // ends; the 20 s limit is there to keep a task that is never handed out from hanging the test.
  static std::future<platform::Result<std::shared_ptr<task::Task>>> wait(Scheduler& s, std::shared_ptr<task::Task> t) {
    return std::async(std::launch::async, [&s, t] {
      return s.GetNext(platform::WithTimeout(platform::Context::Background(), seconds(20)), t);
    });
  }

  testutil::FakeClock clock_;
  testutil::MemoryFile sink_;
  observability::Logger logger_{observability::LevelInfo, sink_.file(), "metadata_only"};
};

// A freed slot that only a P0/P1 task may take stays free while low tasks
// wait, and the next P1 to arrive takes it at once.
TEST_F(FairSchedulingTest, AReservedSlotStaysFreeForTheNextUrgentArrival) {
  // Of the two slots one is reserved, so at most one task submitted at P2 to P4 can run at a time,
  // and `first` takes that place.
  auto s = NewScheduler(fairConfig(2, 1), logger_, clock_);
  auto first = submitted(*s, "first", "a", 2);
  ASSERT_TRUE(handedOutAtOnce(*s, first));
  auto urgent = submitted(*s, "urgent", "a", 1);
  ASSERT_TRUE(handedOutAtOnce(*s, urgent));
  auto low = submitted(*s, "low", "a", 3);
  auto lowResult = wait(*s, low);

  s->Complete("urgent");
  // One low task is running and the limit less the reserve is 1, so only an urgent task may start
  // now. The fake clock stands still during this wait.
  ASSERT_EQ(std::future_status::timeout, lowResult.wait_for(milliseconds(200))) << "the free slot is reserved";
  EXPECT_EQ(1, s->RunningCount());
  auto late = submitted(*s, "late", "b", 1);
  EXPECT_TRUE(handedOutAtOnce(*s, late));

  // The low task's own slot comes back when the other low task ends.
  s->Complete("first");
  auto got = lowResult.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(low, *got);
  EXPECT_EQ(2, s->RunningCount());
}

// The clock the scheduler was given ages the waiting: the same queue is
// served in another order once a P4 task has waited three periods.
TEST_F(FairSchedulingTest, AWaitingP4TaskOvertakesNewerP1TasksOnceAged) {
  auto s = NewScheduler(fairConfig(1, 0), logger_, clock_);
  auto busy = submitted(*s, "busy", "a", 1);
  ASSERT_TRUE(handedOutAtOnce(*s, busy));
  auto background = submitted(*s, "background", "a", 4);
  auto p1 = submitted(*s, "p1", "a", 1);
  s->Complete("busy");
  // `background` is still P4 here, so the only slot belongs to p1. The attempt must leave it in
  // the queue, because it is expected to win the slot further down.
  EXPECT_FALSE(handedOutAtOnce(*s, background));
  ASSERT_TRUE(handedOutAtOnce(*s, p1));

  // Both tasks belong to tenant a, so their tenant turns tie and creation time decides once
  // `background` has aged to P1.
  clock_.Advance(seconds(90));
  auto p1b = submitted(*s, "p1b", "a", 1);
  s->Complete("p1");
  EXPECT_FALSE(handedOutAtOnce(*s, p1b));
  EXPECT_TRUE(handedOutAtOnce(*s, background)) << "P4 aged to P1 and created first";
}

// Policy and limits change together through Reconfigure, while tasks wait:
// the new slots go to the tasks the new policy chooses.
TEST_F(FairSchedulingTest, ReconfigureSwitchesPolicyAndHandsTheNewSlotsByIt) {
  Scheduler s(1, 100, logger_, std::chrono::minutes(1));
  auto busy = submitted(s, "busy", "a", 2);
  ASSERT_TRUE(handedOutAtOnce(s, busy));
  std::vector<std::shared_ptr<task::Task>> queued;
  for (const char* id : {"a1", "a2", "a3"}) queued.push_back(submitted(s, id, "a", 2));
  auto b1 = submitted(s, "b1", "b", 2);
  // Declared after the scheduler so that the futures are destroyed, and their threads finished,
  // before it is.
  std::vector<std::future<platform::Result<std::shared_ptr<task::Task>>>> results;
  for (const auto& t : queued) results.push_back(wait(s, t));
  auto b1Result = wait(s, b1);
  ASSERT_EQ(std::future_status::timeout, b1Result.wait_for(milliseconds(200)));

  // Two new slots: queue order would give them to a1 and a2; tenant turns
  // give the second to b1, whose first turn comes before a's second.
  s.Reconfigure(3, 100, NewNextTaskPolicy(fairConfig(3, 0), clock_));
  auto gotB1 = b1Result.get();
  ASSERT_TRUE(gotB1.has_value()) << gotB1.error().message();
  auto gotA1 = results[0].get();
  ASSERT_TRUE(gotA1.has_value()) << gotA1.error().message();
  EXPECT_EQ(3, s.RunningCount());
  // The three slots are held by busy, a1 and b1, so a2 has to go on waiting.
  EXPECT_EQ(std::future_status::timeout, results[1].wait_for(milliseconds(50)));

  // Back to queue order: the next slot goes to a2, then a3.
  s.Reconfigure(3, 100, NewNextTaskPolicy(config::SchedulerConfig{}, clock_));
  // Each Complete frees a single slot, and the result is collected before the next one is freed,
  // so the order a2, then a3 is really observed.
  s.Complete("busy");
  auto gotA2 = results[1].get();
  ASSERT_TRUE(gotA2.has_value()) << gotA2.error().message();
  EXPECT_EQ(queued[1], *gotA2);
  s.Complete("b1");
  auto gotA3 = results[2].get();
  ASSERT_TRUE(gotA3.has_value()) << gotA3.error().message();
  EXPECT_EQ(queued[2], *gotA3);
}

}  // namespace
}  // namespace orvane::scheduler
