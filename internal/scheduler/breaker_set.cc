/*
 * Hands out shared circuit breakers by key, building each on first lookup from the settings then
 * in force. For and Instance choose a map and a key, and findOrAddLocked finds or inserts the
 * breaker and wires the set's listener into a new one. Reconfigure swaps the settings and pushes
 * them into the breakers still held, under the same mutex as the lookups.
 */
#include "internal/scheduler/breaker_set.h"

#include <utility>

namespace orvane::scheduler {

BreakerSet::BreakerSet(const config::CircuitBreakerConfig& cfg, const platform::Clock& clock,
                       TransitionListener onTransition)
    : clock_(clock),
      onTransition_(std::move(onTransition)),
      cfg_(cfg),
      instanceScope_(cfg.scope == config::BreakerScopeInstance) {}

std::shared_ptr<CircuitBreaker> BreakerSet::For(const std::string& model, const std::string& instance) {
  platform::MutexLock lock(&mu_);
  const std::string scope = cfg_.scope;
  const std::string key = scope == config::BreakerScopeModel      ? model
                          : scope == config::BreakerScopeInstance ? instance
                                                                  : std::string();
  return findOrAddLocked(breakers_, scope, key);
}

std::shared_ptr<CircuitBreaker> BreakerSet::Instance(const std::string& instance) {
  platform::MutexLock lock(&mu_);
  if (cfg_.scope == config::BreakerScopeInstance) return findOrAddLocked(breakers_, cfg_.scope, instance);
  return findOrAddLocked(instances_, std::string(kHealthScope), instance);
}

std::shared_ptr<CircuitBreaker> BreakerSet::findOrAddLocked(
    std::unordered_map<std::string, std::shared_ptr<CircuitBreaker>>& map, const std::string& scope,
    const std::string& key) {
  // For a new key operator[] inserts a null pointer, which is filled through this reference before
  // mu_ is released.
  std::shared_ptr<CircuitBreaker>& breaker = map[key];
  if (breaker) return breaker;
  CircuitBreaker::TransitionListener announce;
  if (scope != config::BreakerScopeGlobal && onTransition_) {
    // The closure owns copies and refers to nothing in the set, since a request may hold the
    // breaker after a scope change has dropped it from the map; it then goes on reporting under
    // its old scope.
    announce = [listener = onTransition_, scope, key](std::string_view state) { listener(scope, key, state); };
  }
  breaker = std::make_shared<CircuitBreaker>(cfg_.error_rate_threshold, cfg_.min_requests, cfg_.window_seconds,
                                             std::chrono::seconds(cfg_.open_duration_seconds),
                                             cfg_.half_open_max_requests, clock_, std::move(announce));
  return breaker;
}

void BreakerSet::Reconfigure(const config::CircuitBreakerConfig& cfg) {
  platform::MutexLock lock(&mu_);
  if (cfg.scope != cfg_.scope) {
    // Drops only the set's references: a breaker still held by a request lives on but gets no
    // later settings.
    breakers_.clear();
    instances_.clear();
  }
  cfg_ = cfg;
  instanceScope_.store(cfg.scope == config::BreakerScopeInstance, std::memory_order_release);
  for (auto* map : {&breakers_, &instances_}) {
    for (auto& [key, breaker] : *map) {
      // Takes the breaker's own lock under mu_; no state moves, so no listener runs here.
      breaker->Reconfigure(cfg.error_rate_threshold, cfg.min_requests, cfg.window_seconds,
                           std::chrono::seconds(cfg.open_duration_seconds), cfg.half_open_max_requests);
    }
  }
}

std::string BreakerSet::Scope() const {
  platform::MutexLock lock(&mu_);
  return cfg_.scope;
}

std::size_t BreakerSet::Size() const {
  platform::MutexLock lock(&mu_);
  // The health breakers in instances_ are not counted.
  return breakers_.size();
}

}  // namespace orvane::scheduler
