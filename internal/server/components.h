// Components: what the request handlers use, by reference. The Server owns
// every one of them and outlives all handlers; each component guards its own
// state, so handlers on many loops and threads share them without a lock of
// their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/config/config.h"

namespace orvane::observability {
class Logger;
class Metrics;
}  // namespace orvane::observability
namespace orvane::adapter {
class Registry;
}
namespace orvane::router {
class LogicalModelMapping;
class OverloadResolver;
}  // namespace orvane::router
namespace orvane::scheduler {
class Scheduler;
class CircuitBreaker;
class BackpressureManager;
}  // namespace orvane::scheduler
namespace orvane::session {
class Store;
}
namespace orvane::platform {
class BlockingPool;
}

namespace orvane::server {

struct Components {
  const config::Config& cfg;
  observability::Logger& logger;
  observability::Metrics& metrics;
  const adapter::Registry& registry;
  const router::LogicalModelMapping& modelMap;
  const router::OverloadResolver& overload;
  scheduler::Scheduler& scheduler;
  scheduler::CircuitBreaker& breaker;
  scheduler::BackpressureManager& backpressure;
  session::Store& sessions;
  // Where handlers on the loops send what blocks (the session store).
  platform::BlockingPool& blocking;
  std::int64_t startedUnix;  // Unix seconds of the server's creation, the models' "created"
  // Set once a stop signal began the drain: /ready answers "draining".
  const std::atomic<bool>& draining;
};

}  // namespace orvane::server
