// BreakerSet holds the gateway's circuit breakers, one per key as
// circuit_breaker.scope decides: one for every backend together ("global"),
// one per logical model ("model"), or one per backend instance ("instance":
// the provider and endpoint a request goes to, so models served by one
// endpoint share its breaker). Besides, in every scope, each backend instance
// has a breaker of its own that judges its health for the balancer, which
// takes an open instance out of rotation; under "instance" it is the scope's
// own breaker. A key's breaker is created on its first use; all of them share
// the configured window, threshold and open and half-open settings.
//
// Owned by the server; it outlives configuration reloads. Reconfigure gives
// every breaker the new settings in place, keeping their states and windows;
// a new scope starts with no breakers at all, since the old keys mean nothing
// under it. A request keeps the breaker it was admitted by (shared) and
// records its outcome there, whatever a reload did meanwhile.
//
// Thread-safe: mu_ guards the scope, the settings and the map of breakers;
// each breaker guards its own state. mu_ is held for a lookup, an insertion
// or a reload's pass over the map, never while a breaker's transition
// listener runs; the lock order is mu_, then a breaker's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/config/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"
#include "internal/router/router.h"
#include "internal/scheduler/circuit_breaker.h"

namespace orvane::scheduler {

class BreakerSet {
 public:
  static constexpr std::string_view kHealthScope = "health";

  // Told that the breaker of a model or an instance moved to `state`
  // ("open", "half_open", "closed"); `scope` is "model" or "instance" and
  // `key` the model's name or the instance's key, or `scope` is kHealthScope
  // for an instance's own breaker under the global and model scopes, which
  // refuses nothing and only takes the instance out of rotation. Called on the thread whose
  // call moved it, with no lock of the set held. The global breaker reports
  // nothing.
  using TransitionListener =
      std::function<void(std::string_view scope, const std::string& key, std::string_view state)>;

  // `cfg` must hold a known scope (config validation ensures it); the clock
  // must outlive the set and every breaker it handed out.
  BreakerSet(const config::CircuitBreakerConfig& cfg, const platform::Clock& clock,
             TransitionListener onTransition = {});
  BreakerSet(const BreakerSet&) = delete;
  BreakerSet& operator=(const BreakerSet&) = delete;

  // The breaker guarding a request for `model` served by `instance` (an
  // InstanceKey); which of the two names it depends on the scope.
  std::shared_ptr<CircuitBreaker> For(const std::string& model, const std::string& instance) EXCLUDES(mu_);
  // The breaker judging the health of `instance` (an InstanceKey) alone.
  std::shared_ptr<CircuitBreaker> Instance(const std::string& instance) EXCLUDES(mu_);

  // Takes the settings of a reload; see above for what a scope change does.
  void Reconfigure(const config::CircuitBreakerConfig& cfg) EXCLUDES(mu_);

  std::string Scope() const EXCLUDES(mu_);
  // Scope() == "instance", without the lock: asked on every placement.
  bool InstanceScope() const { return instanceScope_.load(std::memory_order_acquire); }
  // How many breakers exist now; for diagnostics and tests.
  std::size_t Size() const EXCLUDES(mu_);

 private:
  // Constant after construction.
  const platform::Clock& clock_;
  const TransitionListener onTransition_;

  mutable platform::Mutex mu_;
  config::CircuitBreakerConfig cfg_ GUARDED_BY(mu_);
  std::atomic<bool> instanceScope_;  // follows cfg_.scope, set under mu_
  std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>> breakers_ GUARDED_BY(mu_);
  // Under the global and model scopes, the instances' own breakers.
  std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>> instances_ GUARDED_BY(mu_);

  // The breaker under `key` in `map`, created with the current settings and
  // announcing its moves as `scope` when it is new.
  std::shared_ptr<CircuitBreaker> findOrAddLocked(std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>>& map,
                                                  const std::string& scope, const std::string& key) REQUIRES(mu_);
};

using router::InstanceKey;

}  // namespace orvane::scheduler
