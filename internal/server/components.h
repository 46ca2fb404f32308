// Components: what the request handlers use besides their request's runtime
// snapshot (runtime.h), by reference. The Server owns every one of them and
// outlives all handlers; each component guards its own state, so handlers on
// many loops and threads share them without a lock of their own. They live
// across configuration reloads: a reload changes the limits of the scheduler,
// the breakers and the backpressure manager and the metrics' model names in
// place, and publishes a new snapshot in `runtime`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orvane::observability {
class Logger;
class Metrics;
}  // namespace orvane::observability
namespace orvane::scheduler {
class Scheduler;
class BreakerSet;
class Balancer;
class BackpressureManager;
class ProbeResults;
}  // namespace orvane::scheduler
namespace orvane::session {
class Store;
}
namespace orvane::platform {
class BlockingPool;
}
namespace orvane::admission {
class Gate;
class RateLimiter;
}  // namespace orvane::admission

namespace orvane::server {

class RuntimeHolder;

struct Components {
  // The current snapshot; each request takes it once, at intake.
  const RuntimeHolder& runtime;
  observability::Logger& logger;
  observability::Metrics& metrics;
  scheduler::Scheduler& scheduler;
  // The circuit breakers, one per circuit_breaker.scope key.
  scheduler::BreakerSet& breakers;
  // Places each backend call on one of its model's instances.
  scheduler::Balancer& balancer;
  scheduler::BackpressureManager& backpressure;
  session::Store& sessions;
  // Where handlers on the loops send what blocks (the session store).
  platform::BlockingPool& blocking;
  std::int64_t startedUnix;  // Unix seconds of the server's creation, the models' "created"
  // config::ReplicaID of the start configuration: the prefix of every task id
  // this replica hands out (the listeners put it on every answer).
  std::string replicaID;
  // Set once a stop signal began the drain: /ready answers "draining".
  const std::atomic<bool>& draining;
  // Intake's ordered checks, and the rate limiter whose budgets they charge
  // (a reload gives it new tenant caps in place).
  const admission::Gate& gate;
  admission::RateLimiter& limiter;
  // The last active health probe of each backend instance (none while
  // routing.health_check_seconds is 0); /ready answers from it then.
  const scheduler::ProbeResults& probes;
};

}  // namespace orvane::server
