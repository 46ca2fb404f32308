// The admission gate: the ordered list of checks every model request passes
// before it takes a queue place, built once at start-up. Each check either
// refuses the request (a code, a text, the counter that counts it) or lets it
// pass, perhaps settling part of it (the priority it runs at) and taking
// something that is given back when the request ends (a ticket). A refusal
// ends the run: what the checks before it took is given back, so a refused
// request takes nothing.
//
// The gate and its checks are shared by every loop and hold no state of their
// own; what they consult (the rate limiter, the backpressure manager, the
// breaker) guards itself. An Intake and its Tickets belong to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/task/task.h"

namespace orvane::auth {
struct AppIdentity;
}
namespace orvane::scheduler {
class CircuitBreaker;
}

namespace orvane::admission {

// Why a check refused a request, answered to the client as the code's error.
struct Refusal {
  const char* code;
  std::string message;
  // Added to the request counters and the model's requests under this
  // status; empty: the refusal is counted nowhere (it names no model yet).
  std::string_view counter = {};
  std::int64_t retryAfterSeconds = 0;  // 0: the code's own, if any
};

// What an admitted request used, once it ended.
struct Usage {
  std::int64_t tokens = 0;  // input and output together
};

// Something a check took for one request. Settled exactly once: Refund when
// a later step refused the request, End when it ran.
class Ticket {
 public:
  virtual ~Ticket() = default;
  // The request was refused after all: everything taken is given back.
  virtual void Refund() = 0;
  // The request ran and ended; `used` replaces the estimate taken at
  // admission (nullopt: not known, the estimate stands).
  virtual void End(std::optional<Usage> used) = 0;
};

// The tickets of one request. Destroyed unsettled, it refunds them: a request
// that never got to run (a full queue, its queue time-out) takes nothing.
class Tickets {
 public:
  Tickets() = default;
  Tickets(Tickets&&) = default;
  Tickets& operator=(Tickets&&) = delete;
  ~Tickets() { Refund(); }

  void Add(std::unique_ptr<Ticket> t) { held_.push_back(std::move(t)); }
  void Refund();
  void End(std::optional<Usage> used);
  std::size_t size() const { return held_.size(); }

 private:
  std::vector<std::unique_ptr<Ticket>> held_;  // emptied once settled
};

// One request as the checks see it.
struct Intake {
  const auth::AppIdentity* identity = nullptr;  // null: no key, nothing limits it
  std::string model;                            // the logical model named
  task::TaskPriority priority = task::PriorityNormal;  // asked for; settled by the priority policy
  std::int64_t estimatedTokens = 0;                    // the input's estimate
  // Finds the model's target in the request's own runtime snapshot and
  // checks the request against it (the endpoint's rules); the refusal, or
  // nullopt. Null: nothing to resolve.
  std::function<std::optional<Refusal>()> resolve;
  // The backend instances the resolved target names (scheduler::InstanceKey),
  // in configured order; set by resolve.
  std::vector<std::string> instances;
  // The breaker that admitted the request, set by the breaker check: the
  // request's outcome is recorded there. Null under the instance scope,
  // where the instance the request is placed on judges it.
  std::shared_ptr<scheduler::CircuitBreaker> breaker;
};

class Check {
 public:
  virtual ~Check() = default;
  // Lets `in` pass, adding to `tickets` what it takes, or refuses it taking
  // nothing.
  virtual std::optional<Refusal> Admit(Intake& in, Tickets& tickets) const = 0;
};

class Gate {
 public:
  explicit Gate(std::vector<std::unique_ptr<Check>> checks) : checks_(std::move(checks)) {}

  // Runs the checks in order. On the first refusal, refunds `tickets` and
  // returns it; otherwise `tickets` holds what every check took.
  std::optional<Refusal> Run(Intake& in, Tickets& tickets) const;

 private:
  const std::vector<std::unique_ptr<Check>> checks_;
};

}  // namespace orvane::admission
