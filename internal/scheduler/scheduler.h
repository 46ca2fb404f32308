// Scheduler bounds how many tasks wait and how many run, and hands each waiting
// request its own task once its NextTaskPolicy chooses that task and a running
// slot is free. The default policy chooses the head of the queue: most urgent
// priority first, then the earliest created; FairPolicy (fair_policy.h) adds
// reserved slots, aging and tenant turns. It runs no thread of its own; all
// work happens on the calling threads.
//
// Owned by the server; created once and shared by reference with every
// request thread. It outlives configuration reloads, which change its limits
// in place (Reconfigure), so a request admitted before a reload frees its
// slot on the same scheduler as those admitted after it. Tasks are shared
// with their request threads; the scheduler and its policies read only their
// ID, TenantID, Priority and creation reading, which never change.
//
// Hand-off: a waiting caller (a coroutine awaiting Acquire, or a thread in
// GetNext) registers itself under the task it waits for. Whenever a slot frees
// or the queue changes, the scheduler asks the policy for the next task and,
// when that task's owner waits, moves it to the running set and completes
// that one wait directly: a coroutine is resumed on its own loop (posted, never
// run under the lock), a thread is signalled. No other waiter is disturbed and
// nobody polls. A context that ends withdraws its waiter unless the task was
// already handed out, which wins. A policy may leave a free slot empty (no
// task may take it yet); the next Submit, Complete, Reconfigure or waiter
// asks it again.
//
// Thread-safe. Lock order: mu_, then the policy's clock (a leaf: a clock
// takes no other lock); the "task queued" line is built under mu_ and written
// after it is released. A waiter's context-end callback takes mu_ to
// withdraw it, so nothing may end a context, or call
// Context::Done()/Err() (which can end a context whose deadline has passed and
// run its callbacks inline), while holding mu_; and a waiter creates and
// destroys that callback only while not holding mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "internal/config/config.h"
#include "internal/observability/logger.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"
#include "internal/scheduler/priority_queue.h"
#include "internal/task/task.h"

namespace orvane::scheduler {

// True for a task submitted at P0 or P1, the tasks reserved slots are kept for.
inline bool IsUrgent(const task::Task& t) { return t.Priority <= task::PriorityHigh; }

// The running set as a policy sees it when a slot is free.
struct Slots {
  std::int64_t limit = 0;          // the running limit; above `running`
  std::int64_t running = 0;        // tasks holding a slot
  std::int64_t runningUrgent = 0;  // of those, the ones submitted at P0 or P1
};

// Whether a queued task could start now, beside the running slot: a task
// whose start condition (Scheduler::Submit) is not ready is passed over.
// Null: every task could.
using StartFilter = std::function<bool(const task::Task&)>;

// NextTaskPolicy chooses which waiting task gets the next free running slot.
// Replaceable so that the order of service can weigh more than the queue's
// own order (tenants' turns, a backend's free capacity). Called by the
// scheduler under its lock whenever a slot is free and the queue or the
// waiters change: it must be quick (QueueOrderPolicy looks at the head
// only, FairPolicy makes one pass over the queue), must not block and must
// not call back into the scheduler.
class NextTaskPolicy {
 public:
  virtual ~NextTaskPolicy() = default;
  // The queued task to hand the next free slot to, or null to leave the slot
  // free for now; never one `canStart` (when not null) turns down. `queue` is
  // not empty. May be asked many times before a task is handed out.
  virtual std::shared_ptr<task::Task> Choose(const PriorityQueue& queue, const Slots& slots,
                                             const StartFilter& canStart) = 0;
  // `t`, which Choose returned, has just been handed a slot.
  virtual void Started(const task::Task& t) { (void)t; }
};

// The head of the queue; when it cannot start, the first in queue order that
// can.
class QueueOrderPolicy final : public NextTaskPolicy {
 public:
  std::shared_ptr<task::Task> Choose(const PriorityQueue& queue, const Slots&, const StartFilter& canStart) override;
};

// What a task needs besides a running slot before it may start, such as a
// free place on one of its model's backend instances. The scheduler asks
// Ready when choosing and calls Take when it hands the task out, both under
// its lock: they must be quick, take only leaf locks and never call back
// into the scheduler. Whoever frees what Ready waits for calls
// Scheduler::Poke afterwards.
class StartCondition {
 public:
  virtual ~StartCondition() = default;
  // Whether the task could start now.
  virtual bool Ready() = 0;
  // Takes what the task starts with; false when it went to another taker
  // since Ready (the task stays queued).
  virtual bool Take() = 0;
};

class Scheduler {
 public:
  // The longest single sleep of a thread in GetNext; it is woken directly
  // when its task is handed out or its context ends, so this only bounds a
  // wait nothing else would end.
  static constexpr std::chrono::milliseconds kRecheckInterval{100};

  // `logger` must outlive the scheduler. Both limits must be positive. Tests
  // lengthen `recheckInterval` to show that wake-ups do not depend on it. A
  // null `policy` is QueueOrderPolicy.
  Scheduler(std::int64_t maxRunning, std::int64_t maxQueued, observability::Logger& logger,
            std::chrono::milliseconds recheckInterval = kRecheckInterval,
            std::unique_ptr<NextTaskPolicy> policy = nullptr)
      : recheckInterval_(recheckInterval),
        logger_(logger),
        maxRunning_(maxRunning),
        maxQueued_(maxQueued),
        policy_(policy ? std::move(policy) : std::make_unique<QueueOrderPolicy>()) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Queues `t` (non-null) without changing its state. Error: "queue full".
  // With a `condition`, `t` is handed out only when it is ready as well,
  // and takes it then; the scheduler drops its hold on `condition` once `t`
  // starts or leaves the queue.
  platform::Error Submit(std::shared_ptr<task::Task> t, std::shared_ptr<StartCondition> condition = nullptr);

  // Blocks until the policy chooses `t` and a running slot is free, then moves it
  // to the running set and returns it (even if `ctx` has already ended, when
  // that is possible at once). If `ctx` ends first, returns its error and
  // leaves `t` queued until the caller withdraws it with Complete(). A task
  // that is not queued is never handed out.
  platform::Result<std::shared_ptr<task::Task>> GetNext(const platform::Context& ctx,
                                                        const std::shared_ptr<task::Task>& t);
  // GetNext for a coroutine on an event loop: the wait suspends it, and the
  // hand-out resumes it on its own loop, through the loop's queue even when
  // the task can start at once (a caller asks TakeAtOnce first for that).
  platform::Awaitable<platform::Result<std::shared_ptr<task::Task>>> Acquire(platform::Context ctx,
                                                                            std::shared_ptr<task::Task> t);

  // Hands the submitted `t` out if it can start now, without waiting (as
  // GetNext and Acquire would at once); true when it did. A caller asks
  // first so that what only a wait needs (a deadline, a loop turn) is set up
  // only when it must wait.
  bool TakeAtOnce(const std::shared_ptr<task::Task>& t) EXCLUDES(mu_);

  // Frees the running slot of `taskID`, or withdraws it from the queue when it
  // is still waiting, or does nothing when the scheduler does not know it.
  void Complete(const std::string& taskID);

  // Something a start condition waits for was freed: hands out what can
  // start now. Must not be called under a lock a start condition takes.
  void Poke() EXCLUDES(mu_);

  // Replaces both limits (each must be positive), and the policy unless
  // `policy` is null; queued and running tasks stay where they are. A higher
  // running limit hands the new slots to the chosen tasks' waiters at once. A
  // lower one takes no slot back: the tasks above it run to their end, and
  // nothing is handed out until fewer than the new limit run. A lower queue
  // limit refuses submissions until the queue is shorter than it. A new
  // policy chooses from the next free slot on.
  void Reconfigure(std::int64_t maxRunning, std::int64_t maxQueued, std::unique_ptr<NextTaskPolicy> policy = nullptr)
      EXCLUDES(mu_);

  // The queued or running task with `taskID`, or null.
  std::shared_ptr<task::Task> GetTask(const std::string& taskID) const;
  std::int64_t QueueLength() const;
  std::int64_t RunningCount() const;

  // Marks the end of the scheduler's life. Queued and running tasks and
  // waiting callers are left as they are; each waiter ends with its own
  // context or its hand-out.
  void Stop() { lifetime_.request_stop(); }

 private:
  struct Waiter;

  // The task the policy would hand a slot to now; null when there is no free
  // slot or nothing to choose.
  std::shared_ptr<task::Task> chosenLocked() REQUIRES(mu_);
  // Takes the start condition of the chosen `t`; true when it has none.
  bool takeConditionLocked(const task::Task& t) REQUIRES(mu_);
  // Forgets the condition of `t`, which left the queue; the hold is passed
  // to `dropped` so that it ends after mu_ is released.
  void dropConditionLocked(const task::Task* t, std::shared_ptr<StartCondition>& dropped) REQUIRES(mu_);
  // Hands `t` out if the policy chooses it and a slot is free.
  bool takeIfChosenLocked(const std::shared_ptr<task::Task>& t) REQUIRES(mu_);
  // Hands out every chosen task whose owner waits, while slots are free.
  void handOutLocked() REQUIRES(mu_);
  // Moves the queued `t` to the running set and tells the policy.
  void startLocked(const std::shared_ptr<task::Task>& t) REQUIRES(mu_);
  // Registers `w` for `t`, or hands `t` out at once; true when handed out.
  bool waitOrTake(const std::shared_ptr<task::Task>& t, const std::shared_ptr<Waiter>& w) EXCLUDES(mu_);
  // The context of `w` ended: withdraws it unless its task was handed out.
  void withdraw(const Waiter* w) EXCLUDES(mu_);

  // Constant after construction.
  const std::chrono::milliseconds recheckInterval_;
  observability::Logger& logger_;
  std::stop_source lifetime_;  // thread-safe by itself; nothing consults it

  mutable platform::Mutex mu_;
  std::int64_t maxRunning_ GUARDED_BY(mu_);
  std::int64_t maxQueued_ GUARDED_BY(mu_);
  std::unique_ptr<NextTaskPolicy> policy_ GUARDED_BY(mu_);
  PriorityQueue queue_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<task::Task>> running_ GUARDED_BY(mu_);
  std::int64_t runningUrgent_ GUARDED_BY(mu_) = 0;  // Slots::runningUrgent
  // The start conditions of queued tasks that have one.
  std::unordered_map<const task::Task*, std::shared_ptr<StartCondition>> conditions_ GUARDED_BY(mu_);
  // Callers waiting for a slot, by the task they wait for.
  std::multimap<const task::Task*, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

// The policy "scheduler.policy" names: QueueOrderPolicy for "fifo",
// FairPolicy with the section's fairness keys for "fair". `clock` (aging)
// must outlive it.
std::unique_ptr<NextTaskPolicy> NewNextTaskPolicy(const config::SchedulerConfig& cfg, const platform::Clock& clock);
// True when `a` and `b` agree on every setting NewNextTaskPolicy reads.
bool SamePolicySettings(const config::SchedulerConfig& a, const config::SchedulerConfig& b);

// Limits from "max_running_tasks" and "max_queued_tasks", and the policy
// NewNextTaskPolicy gives for the section.
std::unique_ptr<Scheduler> NewScheduler(const config::SchedulerConfig& cfg, observability::Logger& logger,
                                        const platform::Clock& clock = platform::RealClock());

}  // namespace orvane::scheduler
