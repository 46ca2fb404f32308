#include "internal/platform/handler_pool.h"

#include <system_error>
#include <utility>

#include "internal/platform/thread_name.h"

namespace orvane::platform {

HandlerPool::HandlerPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit), wake_(&mu_) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  reapExited();
  MutexLock lock(&mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Every waiting thread takes one queued task when it wakes; start a thread
  // for each task beyond them.
  if (queue_.size() <= waiting_) {
    wake_.Signal();
    return true;
  }
  try {
    std::thread t([this] {
      NameThisThread("orvane-handler");
      work();
    });
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    queue_.pop_back();
    return false;
  }
  return true;
}

void HandlerPool::work() {
  mu_.Lock();
  for (;;) {
    const auto idleUntil = std::chrono::steady_clock::now() + idleExit_;
    while (queue_.empty() && !stopping_ && std::chrono::steady_clock::now() < idleUntil) {
      ++waiting_;
      wake_.WaitUntil(idleUntil);
      --waiting_;
    }
    if (queue_.empty()) break;  // idle too long, or stopping with nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    try {
      task();
    } catch (...) {
      // The task owns its failures; the thread stays usable.
    }
    task = nullptr;  // release what the task held before waiting again
    mu_.Lock();
  }
  // Hand our own handle to whoever joins next. Stop() may have taken it
  // already, in which case it joins us itself.
  if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
    exited_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  mu_.Unlock();
}

void HandlerPool::reapExited() {
  std::vector<std::thread> done;
  {
    MutexLock lock(&mu_);
    done.swap(exited_);
  }
  for (auto& t : done) t.join();
}

void HandlerPool::Stop() {
  std::vector<std::thread> all;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    wake_.SignalAll();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : exited_) all.push_back(std::move(t));
    exited_.clear();
  }
  for (auto& t : all) t.join();
}

std::size_t HandlerPool::Threads() const {
  MutexLock lock(&mu_);
  return threads_.size();
}

std::size_t HandlerPool::IdleThreads() const {
  MutexLock lock(&mu_);
  return waiting_;
}

}  // namespace orvane::platform
