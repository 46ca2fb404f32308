/*
 * Pins down the life of a task: which state changes are allowed, which times they set, how Cancel
 * and its signal behave, what a snapshot holds and how ids carry their replica. The
 * single-threaded task tests build tasks on a fake clock and compare exact times, which works
 * because the clock stands still until a test calls Advance. The concurrency test lets a cancel, a
 * completion and a reader loose on one task. The id test needs neither task nor clock.
 */
#include "internal/task/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/fake_clock.h"

namespace orvane::task {
namespace {

using std::chrono::seconds;

constexpr std::string_view allStates[] = {StateQueued,    StateRunning,  StateStreaming,
                                          StateCompleted, StateFailed,   StateCancelled,
                                          StateTimedOut};

std::shared_ptr<Task> newTestTask(const platform::Clock& clock) {
  return NewTask("task-1", "req-1", "app-1", "tenant-1", "chat", PriorityNormal, false, clock);
}

TEST(TaskTest, NewTaskIsQueuedWithOpenSignalAndNoTimes) {
  testutil::FakeClock clock;
  auto t = NewTask("id", "req", "app", "tenant", "chat", PriorityHigh, true, clock);
  EXPECT_EQ("QUEUED", t->GetState());
  EXPECT_FALSE(t->IsTerminal());
  EXPECT_FALSE(t->StartedAt().has_value());
  EXPECT_FALSE(t->CompletedAt().has_value());
  EXPECT_FALSE(t->Cancelled().stop_requested());
  EXPECT_FALSE(t->IsCancelled());
  EXPECT_EQ(platform::LocalTime(clock.Now()), t->CreatedAt);
  EXPECT_EQ(clock.Monotonic(), t->CreatedAtMonotonic);
  EXPECT_EQ(PriorityHigh, t->Priority);
  EXPECT_TRUE(t->Stream);
  EXPECT_EQ("tenant", t->TenantID);
}

TEST(TaskTest, TransitionsFollowTheTable) {
  // Expected targets written out independently of the implementation's table.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> allowed = {
      {StateQueued, {StateRunning, StateFailed, StateCancelled, StateTimedOut}},
      {StateRunning, {StateStreaming, StateCompleted, StateFailed, StateCancelled, StateTimedOut}},
      {StateStreaming, {StateCompleted, StateFailed, StateCancelled, StateTimedOut}},
      {StateCompleted, {}},
      {StateFailed, {}},
      {StateCancelled, {}},
      {StateTimedOut, {}},
  };
  testutil::FakeClock clock;
  // All 7 x 7 = 49 pairs are tried: 4 + 5 + 4 = 13 must succeed and the other 36 must fail, among
  // them each state to itself.
  for (const auto& [from, targets] : allowed) {
    for (std::string_view to : allStates) {
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      // A fresh task for each pair keeps an earlier success from changing the starting state;
      // SetStateForTest reaches states such as STREAMING without the steps before them.
      auto t = newTestTask(clock);
      t->SetStateForTest(from);
      platform::Error err = t->Transition(to);
      const bool expectOK = std::ranges::find(targets, to) != targets.end();
      if (expectOK) {
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(to, t->GetState());
      } else {
        EXPECT_EQ("invalid transition: " + std::string(from) + " -> " + std::string(to),
                  err.message());
        EXPECT_EQ(from, t->GetState());
      }
    }
  }
}

// PAUSED is not in the table, so the lookup finds no entry and the error names the current state,
// whatever the target. Even a change to RUNNING must leave the start time unset, since the check
// comes before any write.
TEST(TaskTest, StateOutsideTheTableRefusesEveryTransition) {
  testutil::FakeClock clock;
  auto t = newTestTask(clock);
  t->SetStateForTest("PAUSED");
  for (std::string_view to : allStates) {
    EXPECT_EQ("unknown current state: PAUSED", t->Transition(to).message());
  }
  EXPECT_EQ("PAUSED", t->GetState());
  EXPECT_FALSE(t->StartedAt().has_value());
}

// The clock advances a second before each change, so the times differ: the start belongs to second
// 1 and the completion to second 3, and a time set by STREAMING at second 2 would show.
TEST(TaskTest, RunningSetsStartTerminalSetsCompletionStreamingSetsNeither) {
  testutil::FakeClock clock;
  auto t = newTestTask(clock);
  clock.Advance(seconds(1));
  const auto startTime = platform::LocalTime(clock.Now());
  ASSERT_TRUE(t->Transition(StateRunning).ok());
  EXPECT_EQ(startTime, t->StartedAt());
  EXPECT_FALSE(t->CompletedAt().has_value());

  clock.Advance(seconds(1));
  ASSERT_TRUE(t->Transition(StateStreaming).ok());
  EXPECT_EQ(startTime, t->StartedAt());
  EXPECT_FALSE(t->CompletedAt().has_value());

  clock.Advance(seconds(1));
  ASSERT_TRUE(t->Transition(StateCompleted).ok());
  EXPECT_EQ(startTime, t->StartedAt());
  EXPECT_EQ(platform::LocalTime(clock.Now()), t->CompletedAt());
  EXPECT_TRUE(t->IsTerminal());
  EXPECT_FALSE(t->Cancelled().stop_requested()) << "Transition never touches the signal";
}

TEST(TaskTest, CancelQueuedTask) {
  testutil::FakeClock clock;
  auto t = newTestTask(clock);
  std::stop_token signal = t->Cancelled();
  clock.Advance(seconds(2));
  ASSERT_TRUE(t->Cancel("client requested cancellation").ok());

  EXPECT_EQ("CANCELLED", t->GetState());
  EXPECT_EQ("client requested cancellation", t->CancelReason());
  EXPECT_EQ(platform::LocalTime(clock.Now()), t->CompletedAt());
  EXPECT_FALSE(t->StartedAt().has_value());
  EXPECT_TRUE(signal.stop_requested());
  EXPECT_TRUE(t->IsCancelled());
  EXPECT_TRUE(t->Cancelled() == signal) << "every call returns the same signal";
}

TEST(TaskTest, CancelOfTerminalTaskFailsButClosesSignal) {
  testutil::FakeClock clock;
  auto t = newTestTask(clock);
  ASSERT_TRUE(t->Transition(StateRunning).ok());
  ASSERT_TRUE(t->Transition(StateCompleted).ok());
  const auto completedAt = t->CompletedAt();
  // Five seconds pass after completion, so a completion time overwritten by the late Cancel would
  // not equal the saved one.
  clock.Advance(seconds(5));

  EXPECT_EQ("task already in terminal state", t->Cancel("late").message());
  EXPECT_EQ("COMPLETED", t->GetState());
  EXPECT_EQ("", t->CancelReason());
  EXPECT_EQ(completedAt, t->CompletedAt());
  EXPECT_TRUE(t->Cancelled().stop_requested());
}

TEST(TaskTest, SecondCancelFailsAndDoesNotCloseTheSignalAgain) {
  testutil::FakeClock clock;
  auto t = newTestTask(clock);
  int closings = 0;
  // The callback runs inside Cancel on this thread, so a plain int is enough to count.
  std::stop_callback count(t->Cancelled(), [&] { ++closings; });

  ASSERT_TRUE(t->Cancel("first").ok());
  EXPECT_EQ("task already in terminal state", t->Cancel("second").message());
  EXPECT_EQ(1, closings);
  EXPECT_EQ("first", t->CancelReason());
}

TEST(TaskTest, SnapshotCarriesEveryShownField) {
  testutil::FakeClock clock;
  auto t = NewTask("id", "req", "app", "tenant", "chat", PriorityLow, true, clock);
  // SessionID is a plain field without a lock, so it may be set only before the task is shared.
  t->SessionID = "sess";
  ASSERT_TRUE(t->Transition(StateRunning).ok());
  t->SetDegraded(true);
  t->SetQueueMs(12);
  t->SetInferenceMs(340);
  t->SetTotalMs(360);
  ASSERT_TRUE(t->Cancel("stop").ok());

  const TaskSnapshot s = t->Snapshot();
  EXPECT_EQ("id", s.ID);
  EXPECT_EQ("req", s.RequestID);
  EXPECT_EQ("sess", s.SessionID);
  EXPECT_EQ("chat", s.LogicalModel);
  EXPECT_EQ(PriorityLow, s.Priority);
  EXPECT_TRUE(s.Stream);
  EXPECT_EQ("CANCELLED", s.State);
  EXPECT_EQ(t->CreatedAt, s.CreatedAt);
  EXPECT_TRUE(s.StartedAt.has_value());
  EXPECT_TRUE(s.CompletedAt.has_value());
  EXPECT_EQ("stop", s.CancelReason);
  EXPECT_TRUE(s.Degraded);
  EXPECT_EQ(12, s.QueueMs);
  EXPECT_EQ(0, s.FirstTokenMs);
  EXPECT_EQ(340, s.InferenceMs);
  EXPECT_EQ(360, s.TotalMs);
}

// Cancel from the task endpoint races with the executing thread finishing the
// task: exactly one of them wins, and the loser's call fails without effect.
TEST(TaskConcurrencyTest, CancelRacingCompletionHasExactlyOneWinner) {
  testutil::FakeClock clock;
  for (int round = 0; round < 200; ++round) {
    auto t = newTestTask(clock);
    ASSERT_TRUE(t->Transition(StateRunning).ok());
    // One count for each of the three threads: none passes before all have arrived, which makes
    // their calls overlap as far as possible.
    std::latch start(3);
    // Each error is written by one thread and read only after the joins, so neither needs a lock.
    platform::Error cancelErr, completeErr;
    std::thread canceller([&] {
      start.arrive_and_wait();
      cancelErr = t->Cancel("client requested cancellation");
    });
    std::thread finisher([&] {
      start.arrive_and_wait();
      completeErr = t->Transition(StateCompleted);
      t->SetInferenceMs(7);
    });
    std::thread reader([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        const TaskSnapshot s = t->Snapshot();
        EXPECT_TRUE(s.State == StateRunning || s.State == StateCompleted ||
                    s.State == StateCancelled);
      }
    });
    canceller.join();
    finisher.join();
    reader.join();

    // If Cancel gets the lock first, the table refuses CANCELLED -> COMPLETED; if Transition does,
    // Cancel finds a terminal state. The signal is closed in both cases, as Cancel requests the
    // stop before it looks at the state.
    EXPECT_NE(cancelErr.ok(), completeErr.ok());
    EXPECT_EQ(cancelErr.ok() ? "CANCELLED" : "COMPLETED", t->GetState());
    EXPECT_TRUE(t->Cancelled().stop_requested());
    EXPECT_TRUE(t->CompletedAt().has_value());
  }
}

// The id names its replica, so a load balancer can route on it; dots in the
// replica id (a host name) must not confuse where the replica ends.
TEST(TaskIDTest, IdIsReplicaDotUUIDAndTheReplicaReadsBack) {
  for (const std::string replica : {"gw-1", "gw1.example.com:8080", "a"}) {
    SCOPED_TRACE(replica);
    const std::string id = NewTaskID(replica);
    // With gw1.example.com:8080 the id has 20 + 1 + 36 = 57 characters, and the dot that counts is
    // at index 20, not one of those inside the host name.
    ASSERT_EQ(replica.size() + 1 + 36, id.size()) << id;
    EXPECT_EQ(replica + ".", id.substr(0, replica.size() + 1));
    EXPECT_EQ(replica, TaskIDReplica(id));
    EXPECT_NE(id, NewTaskID(replica));
  }
  EXPECT_EQ(36u, NewTaskID("").size());
  const std::string uuid = "9b2f0c4e-1d2a-4c3b-8e5f-0123456789ab";
  struct Case {
    std::string id;
    std::string replica;
  };
  // The refused cases fail at different checks. A dot and the UUID make 37 characters, one below
  // the minimum of 38; r- and the UUID are long enough but have a dash at index 1, where the dot
  // must be; the upper-case one fails at its B; the underscore stands at UUID position 23, where a
  // dash must be.
  const Case cases[] = {
      {"r." + uuid, "r"},
      {"a.b.c." + uuid, "a.b.c"},
      {uuid, ""},                                          // an id of the releases before replicas
      {"." + uuid, ""},                                    // no replica before the dot
      {"r-" + uuid, ""},                                   // no dot
      {"r." + uuid.substr(1), ""},                         // UUID one digit short
      {"r." + std::string("9B2F0C4E") + uuid.substr(8), ""},  // upper case is not NewUUID's
      {"r.9b2f0c4e-1d2a-4c3b-8e5f_0123456789ab", ""},
      {"never-issued", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.replica, TaskIDReplica(c.id));
  }
}

}  // namespace
}  // namespace orvane::task
