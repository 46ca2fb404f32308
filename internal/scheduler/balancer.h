// Balancer places each request of a model on one of the model's backend
// instances: a healthy one below its max_concurrency, the one with the fewest
// requests in flight relative to its weight (ties: the fewest placed so far
// relative to its weight, so an idle model's requests take turns, then the
// configured order). A place is a Lease, held for the backend call and freed
// when the lease ends; whoever waits for a free place (the scheduler's queue)
// is told then. The loads are read, not pushed, for the metrics page.
//
// Health is each instance's own breaker (BreakerSet::Instance) and, with
// active probing, its last probe (ProbeResults): an instance whose breaker
// would refuse a request, or whose last probe failed, is out of rotation.
// When every instance of a model is out, the scope decides: under "instance" the
// request is refused (Placement::allOpen); under "global" and "model", whose
// breakers refuse at admission instead, the instances' health is set aside
// and the least loaded takes it, as a model with one endpoint always did.
//
// Owned by the server; it outlives configuration reloads. Loads are kept per
// logical model and instance key, so a request placed under one snapshot
// frees its place on the counts the next snapshot's requests see; each
// request's limits and weights are those of its own snapshot's target.
//
// Thread-safe: mu_ guards the loads. The lock order is a caller's (the
// scheduler's, which asks Ready and Take under its own), then mu_, then the
// breaker set's, a breaker's own or the probe results' (a breaker's
// transition listener may run under mu_: it must not call back into the
// balancer or the scheduler). The freed listener runs with no lock of the
// balancer held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/mutex.h"
#include "internal/router/router.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/circuit_breaker.h"
#include "internal/scheduler/probe_results.h"

namespace orvane::scheduler {

class Balancer {
  // The calls on one instance of one model, under mu_.
  struct Load {
    std::int64_t inFlight = 0;
    std::uint64_t placed = 0;
    std::string endpoint;  // as configured; set once, when the entry is made
  };

 public:
  // Told that a place was freed: a waiting request may fit now.
  using FreedListener = std::function<void()>;

  // One request's place on an instance; freed (once) by Release or the
  // destructor. Movable, used by its request's own coroutine only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    // The instance's endpoint, exactly as configured ("" for an empty lease).
    const std::string& Endpoint() const;
    // The breaker judging this instance's health.
    const std::shared_ptr<CircuitBreaker>& Breaker() const { return breaker_; }
    void Release();

   private:
    friend class Balancer;
    Balancer* owner_ = nullptr;
    // The instance's entry in the balancer's loads, which are never erased.
    Load* load_ = nullptr;
    std::shared_ptr<CircuitBreaker> breaker_;
  };

  struct Placement {
    Lease lease;           // empty when no instance has room (or all are open)
    bool allOpen = false;  // every instance is out of rotation, under the instance scope
    std::int64_t retryAfterSeconds = 1;  // with allOpen: until the first instance lets a trial through
  };

  // `breakers`, and `probes` when given, must outlive the balancer; without
  // `probes` only the breakers judge health.
  explicit Balancer(BreakerSet& breakers, FreedListener onFreed = {}, const ProbeResults* probes = nullptr)
      : breakers_(breakers), probes_(probes), onFreed_(std::move(onFreed)) {}
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // `target` is as the mapping resolves it: its instances carry their keys.
  //
  // Whether Take would place a request for `target` now (or refuse it as
  // all open): never false when every instance of the model is open.
  bool HasRoom(const router::ModelTarget& target) const EXCLUDES(mu_);
  // Places a request for `target` on the best instance other than
  // `excludeEndpoint` (a retry's failed one); the chosen instance's breaker
  // counts the request as it would at admission (a half-open one's trial).
  Placement Take(const router::ModelTarget& target, std::string_view excludeEndpoint = {}) EXCLUDES(mu_);
  // Requests in flight now on `model`'s instance at `endpoint`.
  std::int64_t InFlight(const std::string& model, const std::string& provider, const std::string& endpoint) const
      EXCLUDES(mu_);
  // Calls `visit` with each model and instance endpoint that ever had a
  // call and the calls in flight there now, under mu_: `visit` must not call
  // back into the balancer.
  void ForEachLoad(const std::function<void(const std::string& model, const std::string& endpoint,
                                            std::int64_t inFlight)>& visit) const EXCLUDES(mu_);

 private:
  // The logical model and the instance's key, compared as views so that a
  // lookup builds no strings.
  using LoadKey = std::pair<std::string, std::string>;
  struct LoadKeyLess {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    bool operator()(const View& a, const View& b) const { return a < b; }
  };
  // The instance `Take` would choose, its index in target.Instances, or -1;
  // instances marked in `skipped` (when given) are not candidates. `allOpen`
  // tells whether every candidate was out of rotation.
  int chooseLocked(const router::ModelTarget& target, std::string_view excludeEndpoint,
                   const std::vector<bool>* skipped, bool& allOpen) const REQUIRES(mu_);
  void release(Lease& lease) EXCLUDES(mu_);

  BreakerSet& breakers_;
  const ProbeResults* const probes_;
  const FreedListener onFreed_;

  mutable platform::Mutex mu_;
  // An entry stays once created (a model's instances are few and
  // configured), so a lease may point at its own.
  std::map<LoadKey, Load, LoadKeyLess> loads_ GUARDED_BY(mu_);
};



}  // namespace orvane::scheduler
