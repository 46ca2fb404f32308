// Admission: the steps every model request passes, in this order, before its
// backend call, written once for chat completions and embeddings: the
// admission gate (internal/admission/checks.h: the key's model permission;
// the logical model, that it is of the endpoint's kind, its adapter and the
// endpoint's own check of the request against the target; the priority the
// key may use; the key's and its tenant's rate limits; backpressure; the
// circuit breaker), then a queue place and the wait for a running slot. A
// refusal answers the client with its code and text and counts what it
// counted before. Every answer to a key that has rate limits (its own or its
// tenant's) carries the x-ratelimit-* headers, set before routing
// (WriteRateLimitHeaders) and again here, before anything is written.
// What is admitted is owned by a TaskRun until it ends.
//
// Admit is a coroutine on the request's loop: the wait for a running slot
// suspends it, and the scheduler's hand-out or the end of the queue wait (the
// client leaving, the queue time-out as a timer of that loop) resumes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/adapter.h"
#include "internal/admission/gate.h"
#include "internal/middleware/middleware.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/router/router.h"
#include "internal/server/components.h"
#include "internal/server/runtime.h"
#include "internal/task/task.h"

#include "internal/scheduler/balancer.h"

namespace orvane::scheduler {
class CircuitBreaker;
}

namespace orvane::server {

struct AdmissionRequest {
  std::string model;     // the logical model the client named
  std::string priority;  // as the client sent it
  bool stream = false;
  std::string sessionID;
  bool embedding = false;  // the endpoint serves embedding models, not chat models
  std::chrono::milliseconds queueTimeout{0};  // the wait for a running slot; 0: timeouts.default_queue_ms
  std::int64_t estimatedTokens = 0;  // the input's estimate, taken from the token budgets
  // The endpoint's refusal of the request for the resolved target, answered
  // 400 INVALID_REQUEST with its text before the request takes a queue place
  // (null: no check). Called exactly once for an admitted request.
  std::function<platform::Error(const router::ModelTarget&, const adapter::ModelAdapter&)> check;
};

// What an execution path learned of its backend call, for the breaker: a
// connection error, a 5xx answer, a time-out or a broken stream is a
// failure; a refusal of the request itself (4xx) is not.
enum class BackendHealth {
  kHealthy,    // the backend answered: a success
  kUnhealthy,  // it failed: an error, unless the client had gone away
  kUnjudged,   // nothing to say (the request itself was refused, or never sent)
};

// Records `health` on `breaker` (nothing for a null breaker, an unjudged
// call, or a failure after the client left: an impatient client says nothing
// about the backend and must not open its breaker for everyone).
void RecordHealth(scheduler::CircuitBreaker* breaker, BackendHealth health, bool clientGone);

// How an admitted request ended, recorded once by TaskRun::Finish.
struct Outcome {
  std::string_view state;  // task::StateCompleted, StateFailed or StateTimedOut
  // Request counters to add ("ok", "error", "stream_ok", "overload_fallback");
  // empty entries count nothing.
  std::array<std::string_view, 2> requestCounters;
  BackendHealth health = BackendHealth::kUnjudged;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  // A stream's first event, for its time to first token.
  std::optional<std::chrono::steady_clock::time_point> firstEventAt = std::nullopt;
  // The backend's failure, when the request failed because of it: written
  // in one ERROR line with the target (empty: no line).
  std::string backendError = {};
  // The request's own instance failed though a fallback answered: its own
  // breaker records a failure whatever `health` says.
  bool instanceFailed = false;
};

// TaskRun owns one admitted request: its task (RUNNING on admission), its
// target with the instance it was placed on, and that instance's adapter. It
// holds a running slot and the place on the instance until Release,
// which Finish and the destructor call when no path did, so no path can leak
// a slot; and the gate's tickets, which Finish ends with the tokens used (the
// destructor, on a path without Finish, with the estimate). Finish is the one
// place an outcome is recorded: the task's times and state, the task and
// request counters, the tokens, the per-model families (one status per
// request, derived from the outcome) and the health of the backend on the
// breaker that admitted the request and on the instance's own.
//
// Used by the request's own coroutine only.
class TaskRun {
 public:
  // `access` (may be null) is the request's access-line slot, filled by Finish.
  TaskRun(const Components& c, std::shared_ptr<task::Task> t, router::ModelTarget target,
          std::shared_ptr<adapter::ModelAdapter> adapter, middleware::AccessDetails* access,
          admission::Tickets tickets = {}, std::shared_ptr<scheduler::CircuitBreaker> breaker = nullptr,
          scheduler::Balancer::Lease place = {})
      : task(std::move(t)),
        target(std::move(target)),
        adapter(std::move(adapter)),
        breaker(std::move(breaker)),
        c_(c),
        access_(access),
        tickets_(std::move(tickets)),
        place_(std::move(place)) {}
  ~TaskRun() {
    Release();
    tickets_.End(std::nullopt);
  }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // The backend call starts now: the task's inference time counts from here.
  void StartInference() { inferenceStart_ = std::chrono::steady_clock::now(); }
  // Frees the running slot (once).
  void Release();
  // Releases the slot and records `o`. `clientGone`: the client had left,
  // so a failure says nothing about the backend. A task cancelled meanwhile
  // refuses its move and stays CANCELLED; everything else is still counted.
  void Finish(const Outcome& o, bool clientGone);
  // The backend call failed with `err` before anything reached the backend
  // (no connection): records the failure on the instance's own breaker and
  // moves the request to another instance of its model with room, once.
  // False, changing nothing, when `err` is not such a failure, the request
  // moved before, or no other instance has room.
  bool MoveAfterUnsentFailure(const Runtime& rt, const platform::Error& err);

  const std::shared_ptr<task::Task> task;
  // Changed only by MoveAfterUnsentFailure, on the request's own coroutine.
  router::ModelTarget target;
  std::shared_ptr<adapter::ModelAdapter> adapter;
  // The breaker of the target's model or instance that admitted the request
  // (null: none judged it); Finish records the outcome's health there.
  const std::shared_ptr<scheduler::CircuitBreaker> breaker;

 private:
  const Components& c_;
  middleware::AccessDetails* const access_;
  admission::Tickets tickets_;
  scheduler::Balancer::Lease place_;  // the instance the backend call goes to
  bool moved_ = false;
  bool released_ = false;
  std::optional<std::chrono::steady_clock::time_point> inferenceStart_;
};

// Sets the x-ratelimit-* headers of the request's key as its budgets stand
// now (nothing for a key without limits or a request without a key), for
// every answer before Admit; Admit sets them again once the gate has charged
// the request.
void WriteRateLimitHeaders(const Components& c, platform::ResponseWriter& w, const platform::Request& r);

// The admitted request, or null after the refusal was answered. The model,
// its adapter and the queue time-out come from `rt`, the request's snapshot.
// Every argument must outlive the wait (the caller awaits it at once).
platform::Awaitable<std::unique_ptr<TaskRun>> Admit(const Components& c, const Runtime& rt,
                                                   platform::ResponseWriter& w, platform::Request& r,
                                                   const std::string& requestID, const AdmissionRequest& a);

}  // namespace orvane::server
