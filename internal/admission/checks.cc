/*
 * Decides whether a request may go on, by passing its Intake through a chain of checks that each
 * return a Refusal or nullopt. The checks also work on each other's results through the Intake:
 * the priority settled midway is the one backpressure judges, and the instances that resolve may
 * fill in are the ones the breaker check reads. Budget taken on the way is held as a ticket in
 * Tickets, so a later refusal can give it back.
 */
#include "internal/admission/checks.h"

#include <utility>
#include <variant>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/scheduler.h"

namespace orvane::admission {
namespace {

class RateLimitTicket final : public Ticket {
 public:
  RateLimitTicket(RateLimiter& limiter, RateLimiter::Taken taken) : limiter_(limiter), taken_(std::move(taken)) {}
  void Refund() override { limiter_.Refund(taken_); }
  // Without reported usage the tokens recorded at admission count as used: with 500 recorded, a
  // report of 320 ends as 320 and no report ends as 500.
  void End(std::optional<Usage> used) override { limiter_.End(taken_, used ? used->tokens : taken_.tokens); }

 private:
  RateLimiter& limiter_;
  const RateLimiter::Taken taken_;
};

}  // namespace

std::optional<Refusal> PermissionCheck::Admit(Intake& in, Tickets&) const {
  if (in.identity != nullptr && !auth::CheckModelPermission(in.identity, in.model)) {
    return Refusal{handler::CodePermissionDenied, "model not allowed for this application"};
  }
  return std::nullopt;
}

std::optional<Refusal> TargetCheck::Admit(Intake& in, Tickets&) const {
  // An intake without a resolve function passes.
  return in.resolve ? in.resolve() : std::nullopt;
}

std::optional<Refusal> PriorityPolicy::Admit(Intake& in, Tickets&) const {
  // A request without an identity keeps realtime, and priorities other than realtime are not
  // checked here.
  if (in.priority == task::PriorityRealtime && in.identity != nullptr &&
      !auth::CheckPriorityPermission(in.identity, task::PriorityRealtime)) {
    in.priority = task::PriorityNormal;
  }
  return std::nullopt;
}

std::optional<Refusal> RateLimitCheck::Admit(Intake& in, Tickets& tickets) const {
  if (in.identity == nullptr) return std::nullopt;
  auto taken = limiter_.Take(*in.identity, in.estimatedTokens);
  if (Refusal* refused = std::get_if<Refusal>(&taken)) return std::move(*refused);
  RateLimiter::Taken& t = std::get<RateLimiter::Taken>(taken);
  // The ticket is added only when the key or tenant has some limit. The limits are read before t,
  // a reference into taken, is moved from.
  if (t.keyLimits.Any() || t.tenantLimits.Any()) tickets.Add(std::make_unique<RateLimitTicket>(limiter_, std::move(t)));
  return std::nullopt;
}

std::optional<Refusal> BackpressureCheck::Admit(Intake& in, Tickets&) const {
  // The counts must be refreshed first, since ShouldAccept and RejectReason take only the
  // priority.
  bp_.Update(sched_.RunningCount(), sched_.QueueLength());
  if (!bp_.ShouldAccept(in.priority)) {
    return Refusal{handler::CodeQueueFull, bp_.RejectReason(in.priority), "backpressure_rejected"};
  }
  return std::nullopt;
}

std::optional<Refusal> BreakerCheck::Admit(Intake& in, Tickets&) const {
  auto refusal = [](std::int64_t retryAfter) {
    return Refusal{handler::CodeModelUnavailable, "circuit breaker open, please retry later", "circuit_open",
                   retryAfter};
  };
  if (!breakers_.InstanceScope()) {
    std::shared_ptr<scheduler::CircuitBreaker> breaker =
        breakers_.For(in.model, in.instances.empty() ? std::string() : in.instances.front());
    if (!breaker->AllowRequest()) return refusal(breaker->RetryAfterSeconds());
    in.breaker = std::move(breaker);
    return std::nullopt;
  }
  // Each instance's breaker is asked when the request is placed on it; here
  // a model none of whose instances would let a request through is refused
  // at once, with the wait until the first of them lets a trial through.
  std::int64_t retryAfter = 0;
  for (const std::string& instance : in.instances) {
    std::shared_ptr<scheduler::CircuitBreaker> breaker = breakers_.Instance(instance);
    if (breaker->WouldAllow()) return std::nullopt;
    const std::int64_t after = breaker->RetryAfterSeconds();
    // Zero means no wait is recorded yet, so waits of 30, 12 and 20 seconds give 30, 12 and 12.
    if (retryAfter == 0 || after < retryAfter) retryAfter = after;
  }
  // With no instances the loop asked no breaker, so the request passes instead of being refused
  // with a wait of 0.
  if (in.instances.empty()) return std::nullopt;
  return refusal(retryAfter);
}

std::unique_ptr<Gate> NewGate(RateLimiter& limiter, const scheduler::Scheduler& sched,
                              scheduler::BackpressureManager& bp, scheduler::BreakerSet& breakers) {
  std::vector<std::unique_ptr<Check>> checks;
  checks.push_back(std::make_unique<PermissionCheck>());
  checks.push_back(std::make_unique<TargetCheck>());
  checks.push_back(std::make_unique<PriorityPolicy>());
  // Two checks after this one can still refuse, which is why its charge has to be refundable.
  checks.push_back(std::make_unique<RateLimitCheck>(limiter));
  checks.push_back(std::make_unique<BackpressureCheck>(sched, bp));
  checks.push_back(std::make_unique<BreakerCheck>(breakers));
  return std::make_unique<Gate>(std::move(checks));
}

}  // namespace orvane::admission
