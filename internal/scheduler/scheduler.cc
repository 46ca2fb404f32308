#include "internal/scheduler/scheduler.h"

#include <utility>

namespace orvane::scheduler {

// One blocked GetNext call. Lives on the caller's stack; registered in
// waiters_ only while the caller sleeps on cv.
struct Scheduler::Waiter {
  explicit Waiter(platform::Mutex* mu) : cv(mu) {}
  platform::CondVar cv;  // bound to the scheduler's mu_
  bool ended = false;    // the caller's context has ended; guarded by mu_
};

platform::Error Scheduler::Submit(std::shared_ptr<task::Task> t) {
  // Everything but the queue length is known before mu_ is taken; only the
  // length and the write itself happen under it.
  observability::LogFields fields;
  fields.Event("task_queued").TaskID(t->ID).Set("priority", config::PriorityName(t->Priority));
  platform::MutexLock lock(&mu_);
  if (static_cast<std::int64_t>(queue_.Len()) >= maxQueued_) {
    return platform::Error::New("queue full");
  }
  queue_.Push(std::move(t));
  fields.Set("queue_length", static_cast<std::int64_t>(queue_.Len()));
  logger_.Info("task queued", fields);
  wakeChosenLocked();
  return platform::Error();
}

platform::Result<std::shared_ptr<task::Task>> Scheduler::GetNext(
    const platform::Context& ctx, const std::shared_ptr<task::Task>& t) {
  Waiter waiter(&mu_);
  // Runs on whichever thread ends the context (inline, right here, if it has
  // already ended). It takes mu_ so that its signal cannot fall between this
  // caller's check and its wait. Created and destroyed outside mu_: the
  // destructor waits for a running callback, which may be waiting for mu_.
  std::stop_callback wakeOnEnd(ctx.StopToken(), [this, &waiter] {
    platform::MutexLock lock(&mu_);
    waiter.ended = true;
    waiter.cv.Signal();
  });
  for (;;) {
    {
      platform::MutexLock lock(&mu_);
      if (takeIfChosenLocked(t)) return t;
      if (!waiter.ended) {
        auto entry = waiters_.emplace(t.get(), &waiter);
        waiter.cv.WaitUntil(std::chrono::steady_clock::now() + recheckInterval_);
        waiters_.erase(entry);
      }
    }
    // Outside mu_: Done() may itself end a context whose deadline passed, and
    // ending runs wakeOnEnd, which takes mu_.
    if (ctx.Done()) return ctx.Err();
  }
}

void Scheduler::Complete(const std::string& taskID) {
  platform::MutexLock lock(&mu_);
  if (running_.erase(taskID) == 0) queue_.Remove(taskID);
  wakeChosenLocked();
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
  return policy_->Choose(queue_, running);
}

bool Scheduler::takeIfChosenLocked(const std::shared_ptr<task::Task>& t) {
  if (chosenLocked() != t) return false;
  running_.emplace(t->ID, queue_.Top() == t ? queue_.PopTop() : queue_.Remove(t->ID));
  // The next choice may be able to run too when more than one slot is free.
  wakeChosenLocked();
  return true;
}

void Scheduler::wakeChosenLocked() {
  const std::shared_ptr<task::Task> next = chosenLocked();
  if (!next) return;
  auto [first, last] = waiters_.equal_range(next.get());
  for (auto it = first; it != last; ++it) it->second->cv.Signal();
}

std::unique_ptr<Scheduler> NewScheduler(const config::SchedulerConfig& cfg,
                                        observability::Logger& logger) {
  return std::make_unique<Scheduler>(cfg.max_running_tasks, cfg.max_queued_tasks, logger);
}

}  // namespace orvane::scheduler
