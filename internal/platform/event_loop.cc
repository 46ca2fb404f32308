#include "internal/platform/event_loop.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "internal/platform/thread_name.h"

namespace orvane::platform {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

namespace {

// Runs `loop` until it is stopped. What escapes a handler goes to `onFailure`
// and ends the process: io_context::run leaves the loop at the throw.
void runLoop(boost::asio::io_context& loop, std::size_t index, const LoopFailureHandler& onFailure) {
  std::string what;
  try {
    loop.run();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (onFailure) {
    onFailure(index, what);
  } else {
    std::fprintf(stderr, "event loop %zu failed: %s\n", index, what.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kLoopFailureExitStatus);
}

}  // namespace

EventLoops::EventLoops(int count, LoopFailureHandler onFailure) : onFailure_(std::move(onFailure)) {
  const int n = count < 1 ? UsableProcessors() : count;
  // One thread runs each loop, so Asio may skip its internal locking hints.
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<boost::asio::io_context>(1));
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  if (!threads_.empty()) return;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    guards_.push_back(boost::asio::make_work_guard(*loops_[i]));
    threads_.emplace_back([this, loop = loops_[i].get(), i] {
      NameThisThread("orvane-loop-" + std::to_string(i));
      SetCurrentLoop(loop);
      runLoop(*loop, i, onFailure_);
    });
  }
}

void EventLoops::Stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

boost::asio::io_context& EventLoops::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

BlockingPool::BlockingPool(int threads)
    : threads_(static_cast<std::size_t>(threads < 1 ? 1 : threads)), pool_(threads_) {
  // Name the pool's threads: each takes one naming task and holds it until
  // every thread has one, so no thread takes two.
  auto named = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t total = threads_;
  for (std::size_t i = 0; i < total; ++i) {
    boost::asio::post(pool_, [named, total] {
      NameThisThread("orvane-block-" + std::to_string(named->fetch_add(1)));
      named->notify_all();
      for (std::size_t seen = named->load(); seen < total; seen = named->load()) named->wait(seen);
    });
  }
  for (std::size_t seen = named->load(); seen < total; seen = named->load()) named->wait(seen);
}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::Submit(std::function<void()> work) { boost::asio::post(pool_, std::move(work)); }

}  // namespace orvane::platform
