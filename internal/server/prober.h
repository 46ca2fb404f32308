// Prober runs the active health probes of the backend instances: while
// routing.health_check_seconds of the current snapshot is above 0, every
// that many seconds it asks each distinct instance (provider and endpoint of
// every model's instances) its adapter's health check, all at once, each
// within min(N, 5) seconds, and records the outcomes in ProbeResults and the
// orvane_backend_healthy gauge. With the setting at 0 it waits for a reload
// and shows nothing, so a gateway without probes behaves as it always did.
//
// Owned by the server. It is one coroutine on one event loop and blocks
// nothing: the probes are the adapters' own coroutines, the waits loop
// timers. A reload calls Poke, so a new instance list (or a new interval)
// is probed at once instead of after the old interval; instances a reload
// removed are forgotten. Stop ends the coroutine and waits for it, so that
// no probe outlives the loops or the objects it uses.
//
// Thread-safety: Start, Poke and Stop may be called on any thread but a loop
// (the main thread: start-up, reload, shutdown); mu_ guards the wake-up
// context and the running flag. The coroutine touches the results, the
// metrics and the snapshot holder, each thread-safe on its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/mutex.h"

namespace orvane::observability {
class Logger;
class Metrics;
}  // namespace orvane::observability
namespace orvane::platform {
class EventLoops;
}
namespace orvane::scheduler {
class ProbeResults;
}

namespace orvane::server {

class RuntimeHolder;
struct Runtime;

// One backend instance of a model entry: its provider, its endpoint as
// configured, and its key (scheduler::InstanceKey) for the breakers, the
// balancer and the probes.
struct BackendInstance {
  std::string provider;
  std::string endpoint;
  std::string key;
};
// The instances of `model`, in configured order.
std::vector<BackendInstance> InstancesOf(const config::ModelConfig& model);

class Prober {
 public:
  // Every collaborator must outlive the prober.
  Prober(const RuntimeHolder& runtime, scheduler::ProbeResults& results, observability::Metrics& metrics,
         observability::Logger& logger);
  // Stop().
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Starts the coroutine on one of `loops` (started, and outliving the
  // prober's Stop). Once; later calls do nothing.
  void Start(platform::EventLoops& loops) EXCLUDES(mu_);
  // A new snapshot was published: the next round starts now.
  void Poke() EXCLUDES(mu_);
  // Ends the probes in flight and the coroutine, and waits up to 10 seconds
  // for it to end. Idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  platform::Awaitable<void> run();
  // Probes every instance of `rt` once, within `limit` seconds, and records
  // the outcomes unless Stop came first.
  platform::Awaitable<void> probeRound(std::shared_ptr<const Runtime> rt, std::int64_t limitSeconds);
  // A fresh wake-up context, ended by the next Poke or by Stop.
  platform::Context nextWake() EXCLUDES(mu_);
  void ended() EXCLUDES(mu_);

  // Constant after construction.
  const RuntimeHolder& runtime_;
  scheduler::ProbeResults& results_;
  observability::Metrics& metrics_;
  observability::Logger& logger_;
  platform::CancelableContext stop_;  // Cancel is thread-safe; ended by Stop
  const platform::Context stopCtx_;

  platform::Mutex mu_;
  platform::CondVar endedCv_{&mu_};
  platform::CancelableContext wake_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the coroutine has not ended
};

}  // namespace orvane::server
