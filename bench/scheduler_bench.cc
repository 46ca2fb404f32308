// Scheduler benchmarks.
//
// BM_HandOffLatency: 8 running slots taken and 500 callers blocked in GetNext,
// each on its own thread. The driver frees one slot at a time and measures
// the time from its Complete call to the moment the next owner returns from
// GetNext; counters p50_us and p99_us.
//
// BM_SubmitDispatchComplete: one request's whole pass through the scheduler
// (create, Submit, GetNext, Complete) per iteration, on 1 to 8 threads
// sharing one scheduler with 8 slots; items_per_second is that rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/observability/logger.h"
#include "internal/platform/context.h"
#include "internal/scheduler/scheduler.h"
#include "internal/task/task.h"

namespace orvane::scheduler {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::int64_t kMaxRunning = 8;
constexpr int kWaiters = 500;

// The scheduler writes a "task queued" line per Submit; the lines go nowhere.
class NullLog {
 public:
  NullLog()
      : file_(std::fopen("/dev/null", "w")),
        logger_(observability::LevelInfo, file_, "metadata_only") {}
  ~NullLog() { std::fclose(file_); }
  observability::Logger& logger() { return logger_; }

 private:
  std::FILE* file_;
  observability::Logger logger_;
};

std::shared_ptr<task::Task> newTask(const std::string& id, task::TaskPriority priority) {
  return task::NewTask(id, "req", "app", "tenant", "chat", priority, false);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_HandOffLatency(benchmark::State& state) {
  NullLog log;
  for (auto _ : state) {
    Scheduler s(kMaxRunning, kWaiters + kMaxRunning, log.logger());
    std::vector<std::shared_ptr<task::Task>> running;
    for (int i = 0; i < kMaxRunning; ++i) {
      running.push_back(newTask("busy-" + std::to_string(i), task::PriorityNormal));
      (void)s.Submit(running.back());
      (void)s.GetNext(platform::Context::Background(), running.back());
    }

    // Waiter i records when it got its task and publishes its index.
    std::vector<std::shared_ptr<task::Task>> tasks;
    std::vector<steady::time_point> returnedAt(kWaiters);
    std::vector<std::atomic<int>> order(kWaiters);
    std::atomic<int> served{0};
    for (int i = 0; i < kWaiters; ++i) {
      tasks.push_back(newTask("w-" + std::to_string(i), i % 5));
      (void)s.Submit(tasks.back());
    }
    std::vector<std::thread> waiters;
    waiters.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        auto ctx = platform::WithTimeout(platform::Context::Background(), std::chrono::minutes(2));
        if (!s.GetNext(ctx, tasks[i])) return;
        returnedAt[i] = steady::now();
        const int n = served.fetch_add(1);
        order[n].store(i + 1);
        order[n].notify_one();
      });
    }
    // Let every waiter reach its wait before the measured hand-offs start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> latenciesUs;
    latenciesUs.reserve(kWaiters);
    for (int n = 0; n < kWaiters; ++n) {
      // Free the oldest running slot; exactly one waiter can take it.
      const std::string id = running[n % running.size()]->ID;
      const steady::time_point completedAt = steady::now();
      s.Complete(id);
      order[n].wait(0);
      const int who = order[n].load() - 1;
      latenciesUs.push_back(
          std::chrono::duration<double, std::micro>(returnedAt[who] - completedAt).count());
      running[n % running.size()] = tasks[who];
    }
    for (auto& w : waiters) w.join();
    state.counters["p50_us"] = percentile(latenciesUs, 0.50);
    state.counters["p99_us"] = percentile(latenciesUs, 0.99);
    state.counters["max_us"] = percentile(latenciesUs, 1.0);
  }
}
BENCHMARK(BM_HandOffLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

class SchedulerFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State& state) override {
    if (state.thread_index() == 0) {
      scheduler_ = std::make_unique<Scheduler>(kMaxRunning, 10000, log_.logger());
    }
  }
  void TearDown(const benchmark::State& state) override {
    if (state.thread_index() == 0) scheduler_.reset();
  }

 protected:
  NullLog log_;
  std::unique_ptr<Scheduler> scheduler_;
};

BENCHMARK_DEFINE_F(SchedulerFixture, BM_SubmitDispatchComplete)(benchmark::State& state) {
  const std::string prefix = std::to_string(state.thread_index()) + "-";
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto t = newTask(prefix + std::to_string(n), n % 5);
    (void)scheduler_->Submit(t);
    auto got = scheduler_->GetNext(platform::Context::Background(), t);
    benchmark::DoNotOptimize(got);
    scheduler_->Complete(t->ID);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(SchedulerFixture, BM_SubmitDispatchComplete)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace orvane::scheduler

BENCHMARK_MAIN();
