#include "internal/server/prober.h"

// Asio needs <utility> first with GCC 12.
#include <utility>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "internal/adapter/adapter.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/loop_context.h"
#include "internal/platform/pending.h"
#include "internal/platform/url_text.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/probe_results.h"
#include "internal/server/runtime.h"

namespace orvane::server {
namespace {

// A probe that takes longer says as much as one that fails; a short interval
// bounds it further, so that rounds never pile up.
constexpr std::int64_t kMaxProbeSeconds = 5;
constexpr std::chrono::seconds kStopWait{10};
// Longer intervals wait this long: far past any use, and their nanoseconds
// would overflow the timer's.
constexpr std::int64_t kMaxIntervalSeconds = 1'000'000'000;

struct Target {
  std::string key;
  std::shared_ptr<adapter::ModelAdapter> adapter;
};

}  // namespace

std::vector<BackendInstance> InstancesOf(const config::ModelConfig& model) {
  std::vector<BackendInstance> out;
  for (const std::string& endpoint : config::Endpoints(model)) {
    out.push_back(BackendInstance{model.provider, endpoint, scheduler::InstanceKey(model.provider, endpoint)});
  }
  return out;
}

Prober::Prober(const RuntimeHolder& runtime, scheduler::ProbeResults& results, observability::Metrics& metrics,
               observability::Logger& logger)
    : runtime_(runtime),
      results_(results),
      metrics_(metrics),
      logger_(logger),
      stop_(platform::WithCancel(platform::Context())),
      stopCtx_(stop_.ctx()),
      wake_(platform::WithCancel(stopCtx_)) {}

Prober::~Prober() { Stop(); }

void Prober::Start(platform::EventLoops& loops) {
  {
    platform::MutexLock lock(&mu_);
    if (started_) return;
    started_ = running_ = true;
  }
  boost::asio::co_spawn(loops.Next(), run(), [this](std::exception_ptr failure) {
    if (failure) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logger_.Error("backend health checks stopped", observability::F().Event("instance_probe_error").Reason(what));
    }
    ended();
  });
}

void Prober::ended() {
  platform::MutexLock lock(&mu_);
  running_ = false;
  endedCv_.SignalAll();
}

void Prober::Poke() {
  platform::MutexLock lock(&mu_);
  wake_.Cancel();
}

void Prober::Stop() {
  stop_.Cancel();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  platform::MutexLock lock(&mu_);
  while (running_) {
    if (!endedCv_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) break;
  }
}

platform::Context Prober::nextWake() {
  platform::MutexLock lock(&mu_);
  wake_ = platform::WithCancel(stopCtx_);
  return wake_.ctx();
}

platform::Awaitable<void> Prober::run() {
  for (;;) {
    // Taken before the snapshot, so a reload published meanwhile wakes the
    // wait below at once.
    const platform::Context wake = nextWake();
    if (stopCtx_.Done()) co_return;
    std::shared_ptr<const Runtime> rt = runtime_.Current();
    const std::int64_t every = rt->cfg.routing.health_check_seconds;
    if (every <= 0) {
      // Turned off by a reload: nothing is out of rotation any more.
      rt.reset();
      results_.Clear();
      metrics_.SetBackendHealth({});
      (void)co_await platform::WaitDone(wake);
      continue;
    }
    co_await probeRound(std::move(rt), std::min(every, kMaxProbeSeconds));
    (void)co_await platform::SleepFor(wake, std::chrono::seconds(std::min(every, kMaxIntervalSeconds)));
  }
}

platform::Awaitable<void> Prober::probeRound(std::shared_ptr<const Runtime> rt, std::int64_t limitSeconds) {
  std::set<std::string> keys;
  std::vector<Target> targets;
  for (const auto& [name, model] : rt->cfg.models) {
    for (BackendInstance& in : InstancesOf(model)) {
      if (!keys.insert(in.key).second) continue;
      // A provider without an adapter is never called, so never probed.
      if (auto adp = rt->registry->GetFor(in.provider, in.endpoint)) targets.push_back({in.key, std::move(*adp)});
    }
  }
  rt.reset();
  results_.Retain(keys);

  const platform::CancelableContext limit = platform::WithTimeout(stopCtx_, std::chrono::seconds(limitSeconds));
  std::vector<std::unique_ptr<platform::Pending<platform::Error>>> probes;
  for (const Target& t : targets) {
    platform::Awaitable<platform::Error> probe = t.adapter->HealthCheck(limit.ctx());
    probes.push_back(co_await platform::Pending<platform::Error>::Start(std::move(probe)));
  }
  // Every probe is awaited, also after a Stop: each uses its adapter and
  // `limit` until it ends.
  std::vector<platform::Error> outcomes;
  for (auto& probe : probes) outcomes.push_back(co_await probe->Get());
  // A probe cut short by Stop says nothing about its backend.
  if (stopCtx_.Done()) co_return;
  for (std::size_t i = 0; i < targets.size(); ++i) results_.Record(targets[i].key, outcomes[i]);

  std::map<std::string, bool> shown;
  for (const auto& [key, probe] : results_.All()) shown[platform::WithoutUserInfo(key)] = probe.passed;
  metrics_.SetBackendHealth(shown);
}

}  // namespace orvane::server
