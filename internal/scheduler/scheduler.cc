#include "internal/scheduler/scheduler.h"

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <functional>
#include <optional>
#include <tuple>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/scheduler/fair_policy.h"

namespace orvane::scheduler {

// One caller waiting for its task. `complete` is called exactly once, under
// mu_, with the task handed out or null when the caller's context ended; it
// must not block and must not call back into the scheduler.
struct Scheduler::Waiter {
  std::move_only_function<void(std::shared_ptr<task::Task>)> complete;
};

std::shared_ptr<task::Task> QueueOrderPolicy::Choose(const PriorityQueue& queue, const Slots&,
                                                     const StartFilter& canStart) {
  if (!canStart || canStart(*queue.Top())) return queue.Top();
  std::shared_ptr<task::Task> best;
  for (const std::shared_ptr<task::Task>& t : queue) {
    if ((!best || PriorityQueue::Less(*t, *best)) && canStart(*t)) best = t;
  }
  return best;
}

platform::Error Scheduler::Submit(std::shared_ptr<task::Task> t, std::shared_ptr<StartCondition> condition) {
  // Everything but the queue length is known before mu_ is taken; the line
  // is written after mu_ is released, so no other lock is taken under it.
  observability::LogFields fields;
  fields.Event("task_queued").TaskID(t->ID).Set("priority", config::PriorityName(t->Priority));
  {
    platform::MutexLock lock(&mu_);
    if (static_cast<std::int64_t>(queue_.Len()) >= maxQueued_) {
      return platform::Error::New("queue full");
    }
    if (condition) conditions_.emplace(t.get(), std::move(condition));
    queue_.Push(std::move(t));
    fields.Set("queue_length", static_cast<std::int64_t>(queue_.Len()));
    handOutLocked();
  }
  logger_.Info("task queued", fields);
  return platform::Error();
}

bool Scheduler::TakeAtOnce(const std::shared_ptr<task::Task>& t) {
  platform::MutexLock lock(&mu_);
  return takeIfChosenLocked(t);
}

bool Scheduler::waitOrTake(const std::shared_ptr<task::Task>& t, const std::shared_ptr<Waiter>& w) {
  platform::MutexLock lock(&mu_);
  if (takeIfChosenLocked(t)) return true;
  waiters_.emplace(t.get(), w);
  // A choice that moves with time (aging) may have passed from `t`, whose
  // owner was not waiting yet, to a task whose owner is.
  handOutLocked();
  return false;
}

void Scheduler::withdraw(const Waiter* w) {
  platform::MutexLock lock(&mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->second.get() != w) continue;
    std::shared_ptr<Waiter> found = std::move(it->second);
    waiters_.erase(it);
    found->complete(nullptr);
    return;
  }
}

platform::Result<std::shared_ptr<task::Task>> Scheduler::GetNext(
    const platform::Context& ctx, const std::shared_ptr<task::Task>& t) {
  platform::CondVar cv(&mu_);
  bool done = false;                   // guarded by mu_
  std::shared_ptr<task::Task> handed;  // guarded by mu_
  auto waiter = std::make_shared<Waiter>();
  waiter->complete = [&](std::shared_ptr<task::Task> got) {
    handed = std::move(got);
    done = true;
    cv.Signal();
  };
  if (waitOrTake(t, waiter)) return t;
  {
    // Runs on whichever thread ends the context (inline, right here, if it
    // has already ended). Created and destroyed outside mu_: the destructor
    // waits for a running callback, which may be waiting for mu_.
    std::stop_callback onEnd(ctx.StopToken(), [this, w = waiter.get()] { withdraw(w); });
    platform::MutexLock lock(&mu_);
    while (!done) cv.WaitUntil(std::chrono::steady_clock::now() + recheckInterval_);
  }
  platform::MutexLock lock(&mu_);
  if (handed) return handed;
  return ctx.Err();
}

platform::Awaitable<platform::Result<std::shared_ptr<task::Task>>> Scheduler::Acquire(
    platform::Context ctx, std::shared_ptr<task::Task> t) {
  // Carried in a struct: Asio treats a first argument of some types as an error.
  struct HandOut {
    std::shared_ptr<task::Task> task;  // null: the context ended first
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  std::optional<std::stop_callback<std::function<void()>>> onEnd;
  const HandOut out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(HandOut)>(
      [&](auto resume) {
        waiter->complete = [executor, resume = std::move(resume)](std::shared_ptr<task::Task> got) mutable {
          boost::asio::post(executor, [resume = std::move(resume), got = std::move(got)]() mutable {
            std::move(resume)(HandOut{std::move(got)});
          });
        };
        if (waitOrTake(t, waiter)) {
          waiter->complete(t);
          return;
        }
        // Registered after the waiter, outside mu_: a context that has
        // already ended withdraws it right here.
        onEnd.emplace(ctx.StopToken(), std::function<void()>([this, w = waiter.get()] { withdraw(w); }));
      },
      boost::asio::use_awaitable);
  onEnd.reset();
  if (out.task) co_return out.task;
  co_return ctx.Err();
}

void Scheduler::Complete(const std::string& taskID) {
  std::shared_ptr<StartCondition> dropped;  // ends after mu_ is released
  platform::MutexLock lock(&mu_);
  if (auto it = running_.find(taskID); it != running_.end()) {
    if (IsUrgent(*it->second)) --runningUrgent_;
    running_.erase(it);
  } else if (std::shared_ptr<task::Task> withdrawn = queue_.Remove(taskID)) {
    dropConditionLocked(withdrawn.get(), dropped);
  }
  handOutLocked();
}

void Scheduler::Poke() {
  platform::MutexLock lock(&mu_);
  handOutLocked();
}

void Scheduler::Reconfigure(std::int64_t maxRunning, std::int64_t maxQueued, std::unique_ptr<NextTaskPolicy> policy) {
  platform::MutexLock lock(&mu_);
  maxRunning_ = maxRunning;
  maxQueued_ = maxQueued;
  // The replaced policy leaves with `policy`, after mu_ is released.
  if (policy) std::swap(policy_, policy);
  handOutLocked();
}

std::shared_ptr<task::Task> Scheduler::GetTask(const std::string& taskID) const {
  platform::MutexLock lock(&mu_);
  auto it = running_.find(taskID);
  if (it != running_.end()) return it->second;
  return queue_.Find(taskID);
}

std::int64_t Scheduler::QueueLength() const {
  platform::MutexLock lock(&mu_);
  return static_cast<std::int64_t>(queue_.Len());
}

std::int64_t Scheduler::RunningCount() const {
  platform::MutexLock lock(&mu_);
  return static_cast<std::int64_t>(running_.size());
}

std::shared_ptr<task::Task> Scheduler::chosenLocked() {
  const auto running = static_cast<std::int64_t>(running_.size());
  if (queue_.Empty() || running >= maxRunning_) return nullptr;
  const Slots slots{maxRunning_, running, runningUrgent_};
  if (conditions_.empty()) return policy_->Choose(queue_, slots, nullptr);
  // Called by the policy under mu_, which this function holds.
  auto canStart = [this](const task::Task& t) NO_THREAD_SAFETY_ANALYSIS {
    auto it = conditions_.find(&t);
    return it == conditions_.end() || it->second->Ready();
  };
  return policy_->Choose(queue_, slots, canStart);
}

bool Scheduler::takeConditionLocked(const task::Task& t) {
  auto it = conditions_.find(&t);
  return it == conditions_.end() || it->second->Take();
}

void Scheduler::dropConditionLocked(const task::Task* t, std::shared_ptr<StartCondition>& dropped) {
  auto it = conditions_.find(t);
  if (it == conditions_.end()) return;
  dropped = std::move(it->second);
  conditions_.erase(it);
}

void Scheduler::startLocked(const std::shared_ptr<task::Task>& t) {
  // Its owner, which waits for it, holds the condition too, so this is
  // never the last hold.
  conditions_.erase(t.get());
  running_.emplace(t->ID, queue_.Top() == t ? queue_.PopTop() : queue_.Remove(t->ID));
  if (IsUrgent(*t)) ++runningUrgent_;
  policy_->Started(*t);
}

bool Scheduler::takeIfChosenLocked(const std::shared_ptr<task::Task>& t) {
  if (chosenLocked() != t || !takeConditionLocked(*t)) return false;
  startLocked(t);
  // The next choice may be able to run too when more than one slot is free.
  handOutLocked();
  return true;
}

void Scheduler::handOutLocked() {
  for (;;) {
    const std::shared_ptr<task::Task> next = chosenLocked();
    if (!next) return;
    auto it = waiters_.find(next.get());
    // The chosen task's owner is not waiting yet: the slot stays free for it.
    if (it == waiters_.end()) return;
    // What it was ready for went to another taker meanwhile; whoever took
    // it pokes the scheduler when it is freed.
    if (!takeConditionLocked(*next)) return;
    std::shared_ptr<Waiter> w = std::move(it->second);
    waiters_.erase(it);
    startLocked(next);
    w->complete(next);
  }
}

std::unique_ptr<NextTaskPolicy> NewNextTaskPolicy(const config::SchedulerConfig& cfg, const platform::Clock& clock) {
  if (cfg.policy != config::SchedulerPolicyFair) return std::make_unique<QueueOrderPolicy>();
  FairPolicyOptions options;
  options.reservedRealtimeSlots = cfg.reserved_realtime_slots;
  options.agingPeriod = std::chrono::seconds(cfg.priority_aging_seconds);
  options.tenantTurns = cfg.fairness == config::FairnessWeightedFairQueue;
  options.tenantWeights = cfg.tenant_weights;
  return std::make_unique<FairPolicy>(std::move(options), clock);
}

bool SamePolicySettings(const config::SchedulerConfig& a, const config::SchedulerConfig& b) {
  return std::tie(a.policy, a.fairness, a.priority_aging_seconds, a.reserved_realtime_slots, a.tenant_weights) ==
         std::tie(b.policy, b.fairness, b.priority_aging_seconds, b.reserved_realtime_slots, b.tenant_weights);
}

std::unique_ptr<Scheduler> NewScheduler(const config::SchedulerConfig& cfg, observability::Logger& logger,
                                        const platform::Clock& clock) {
  return std::make_unique<Scheduler>(cfg.max_running_tasks, cfg.max_queued_tasks, logger, Scheduler::kRecheckInterval,
                                     NewNextTaskPolicy(cfg, clock));
}

}  // namespace orvane::scheduler
