// HandlerPool runs each submitted task on a thread of its own, reusing threads
// that have finished their previous task. It never queues a task behind a
// running one: when no thread is idle it starts another, so a task may block
// for minutes without delaying others. A thread idle for `idleExit` ends.
//
// Owned by the HTTP server (one pool per server). Thread-safe. mu_ guards the
// queue, the idle count and the thread tables; no task runs under mu_.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/platform/mutex.h"

namespace orvane::platform {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  // Stop().
  ~HandlerPool();

  // Runs `task` soon on a pool thread. Returns false (and drops the task) after
  // Stop() or when no thread could be started. Exceptions escaping a task are
  // swallowed so the thread survives; tasks are expected to handle their own.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, lets queued and running ones finish, and joins every
  // thread. Blocks as long as the slowest task runs.
  void Stop();

  // Threads alive right now (busy or idle), and those of them waiting for a task.
  std::size_t Threads() const;
  std::size_t IdleThreads() const;

 private:
  void work();
  // Joins threads that have announced their exit.
  void reapExited();

  const std::chrono::milliseconds idleExit_;

  mutable Mutex mu_;
  CondVar wake_;  // a task was queued, or the pool stops
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t waiting_ GUARDED_BY(mu_) = 0;  // threads waiting for a task
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);  // alive
  std::vector<std::thread> exited_ GUARDED_BY(mu_);                 // to join
};

}  // namespace orvane::platform
