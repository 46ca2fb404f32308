// The checks of the admission gate, each a small component, and the gate in
// the order chat completions and embeddings pass it:
//
//   1. the key's model permission       403 PERMISSION_DENIED, not counted
//   2. the model's target (Intake::resolve: the model, its adapter, its kind
//      and the endpoint's rules)        404/503/400, not counted
//   3. the priority policy: a realtime priority the key may not use runs at
//      normal priority (never refused)
//   4. the rate limits of the key and its tenant   429 RATE_LIMITED, "rate_limited"
//   5. backpressure                     503 QUEUE_FULL, "backpressure_rejected"
//   6. the circuit breaker of the request's model or backend instance, as
//      circuit_breaker.scope decides   503 MODEL_UNAVAILABLE, "circuit_open"
//
// A queue place and the wait for a running slot follow the gate; they are
// the scheduler's and asynchronous, so the server's Admit awaits them.
//
// Every check is stateless and shared by every loop; the components they
// consult guard their own state and outlive the gate.
#pragma once

#include <memory>

#include "internal/admission/gate.h"
#include "internal/admission/rate_limiter.h"

namespace orvane::scheduler {
class Scheduler;
class BackpressureManager;
class BreakerSet;
}  // namespace orvane::scheduler

namespace orvane::admission {

// Refuses a key whose model allow-list does not name the model.
class PermissionCheck final : public Check {
 public:
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;
};

// Calls the intake's resolve.
class TargetCheck final : public Check {
 public:
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;
};

// Settles the priority: realtime for a key that may not use it becomes normal.
class PriorityPolicy final : public Check {
 public:
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;
};

// Takes the request from the key's and its tenant's budgets; its ticket
// corrects the token estimate with what the request used and frees its place
// among the requests in progress.
class RateLimitCheck final : public Check {
 public:
  explicit RateLimitCheck(RateLimiter& limiter) : limiter_(limiter) {}
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;

 private:
  RateLimiter& limiter_;
};

// Refuses what the backpressure level does not accept at the request's
// priority, judged on the scheduler's counts of now.
class BackpressureCheck final : public Check {
 public:
  BackpressureCheck(const scheduler::Scheduler& sched, scheduler::BackpressureManager& bp)
      : sched_(sched), bp_(bp) {}
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;

 private:
  const scheduler::Scheduler& sched_;
  scheduler::BackpressureManager& bp_;
};

// Refuses while the breaker guarding the request's model (or every backend)
// is open, with its Retry-After; an admitted request keeps that breaker in
// its intake. Under the instance scope it refuses a model all of whose
// instances are open, and keeps none: the instance the request is placed
// on judges it.
class BreakerCheck final : public Check {
 public:
  explicit BreakerCheck(scheduler::BreakerSet& breakers) : breakers_(breakers) {}
  std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const override;

 private:
  scheduler::BreakerSet& breakers_;
};

// The gate with the checks above in their order. Every argument must outlive
// the gate.
std::unique_ptr<Gate> NewGate(RateLimiter& limiter, const scheduler::Scheduler& sched,
                              scheduler::BackpressureManager& bp, scheduler::BreakerSet& breakers);

}  // namespace orvane::admission
