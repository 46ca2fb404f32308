#include "internal/server/admission.h"

#include "internal/adapter/adapter.h"
#include "internal/admission/checks.h"
#include "internal/admission/rate_limiter.h"
#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/platform/url_text.h"
#include "internal/router/router.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/execution.h"

namespace orvane::server {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one status of an ended request in the per-model families. Unlike the
// first request counters, a request counts once, and a stream that failed
// is not "stream_ok".
std::string_view modelStatus(const Outcome& o, bool stream) {
  if (o.state == task::StateCompleted) {
    if (stream) return "stream_ok";
    for (std::string_view counter : o.requestCounters) {
      if (counter == "overload_fallback") return "overload_fallback";
    }
    return "ok";
  }
  if (o.state == task::StateTimedOut) return "inference_timeout";
  return stream ? "stream_error" : "error";
}

// The x-ratelimit-* headers of a limited key: a trio for each of requests and
// tokens that has a limit; nothing for a key without any.
void writeRateLimitHeaders(platform::ResponseWriter& w, const std::optional<admission::Status>& status) {
  if (!status) return;
  auto trio = [&w](const std::optional<admission::Window>& window, const std::string& what) {
    if (!window) return;
    w.Header().Set("x-ratelimit-limit-" + what, std::to_string(window->limit));
    w.Header().Set("x-ratelimit-remaining-" + what, std::to_string(window->remaining));
    w.Header().Set("x-ratelimit-reset-" + what, admission::FormatReset(window->reset));
  };
  trio(status->requests, "requests");
  trio(status->tokens, "tokens");
}

// A queued request's wait for room on one of its model's instances: the
// scheduler hands it a running slot only together with a place the balancer
// gives it (or with the news that every instance is open).
class InstancePlace final : public scheduler::StartCondition {
 public:
  InstancePlace(scheduler::Balancer& balancer, const router::ModelTarget& target)
      : balancer_(balancer), target_(target) {}
  bool Ready() override { return balancer_.HasRoom(target_); }
  bool Take() override {
    placement_ = balancer_.Take(target_);
    return placement_.lease || placement_.allOpen;
  }
  // Once the task was handed out, on the request's own coroutine.
  scheduler::Balancer::Placement TakePlacement() { return std::move(placement_); }

 private:
  scheduler::Balancer& balancer_;
  const router::ModelTarget& target_;  // the caller's, which outlives the wait
  scheduler::Balancer::Placement placement_;
};

// Whether requests for `target` must wait for room on an instance before
// they run: a choice among several, or a limit. Otherwise the one instance
// is placed on after the hand-out.
bool needsPlace(const router::ModelTarget& target) {
  if (target.Instances.size() > 1) return true;
  for (const router::Instance& in : target.Instances) {
    if (in.MaxConcurrency > 0) return true;
  }
  return false;
}

}  // namespace

void WriteRateLimitHeaders(const Components& c, platform::ResponseWriter& w, const platform::Request& r) {
  if (const auto identity = auth::GetAppIdentityFromRequest(r)) writeRateLimitHeaders(w, c.limiter.Describe(*identity));
}

void TaskRun::Release() {
  if (released_) return;
  released_ = true;
  // The place first: the freed slot's next task may need it.
  place_.Release();
  c_.scheduler.Complete(task->ID);
}

bool TaskRun::MoveAfterUnsentFailure(const Runtime& rt, const platform::Error& err) {
  if (moved_ || !err.Unsent() || !place_) return false;
  scheduler::Balancer::Placement other = c_.balancer.Take(target, place_.Endpoint());
  if (!other.lease) return false;
  auto adp = rt.registry->GetFor(target.Provider, other.lease.Endpoint());
  if (!adp) return false;  // the lease ends here, freeing its place
  moved_ = true;
  c_.logger.Warn("backend instance unreachable, trying another",
                 observability::F()
                     .Event("instance_retry")
                     .RequestID(task->RequestID)
                     .TaskID(task->ID)
                     .Reason(err.message())
                     .Set("model", task->LogicalModel)
                     .Set("from", platform::WithoutUserInfo(place_.Endpoint()))
                     .Set("to", platform::WithoutUserInfo(other.lease.Endpoint())));
  c_.metrics.IncBackendError(task->LogicalModel, platform::WithoutUserInfo(place_.Endpoint()));
  // The failed instance alone learns of it; the request's outcome is still
  // to come.
  if (place_.Breaker() != breaker) place_.Breaker()->RecordError();
  place_ = std::move(other.lease);
  target.Endpoint = place_.Endpoint();
  adapter = std::move(*adp);
  return true;
}

void TaskRun::Finish(const Outcome& o, bool clientGone) {
  if (inferenceStart_) task->SetInferenceMs(millisSince(*inferenceStart_));
  task->SetTotalMs(millisSince(task->CreatedAtMonotonic));
  // Health before the slot and the place are freed, so that the requests
  // they go to see the instance as this call left it.
  RecordHealth(breaker.get(), o.health, clientGone);
  if (place_ && place_.Breaker() != breaker) {
    RecordHealth(place_.Breaker().get(), o.instanceFailed ? BackendHealth::kUnhealthy : o.health, clientGone);
  }
  Release();
  // Usage the backend did not report leaves the estimate in place.
  const std::int64_t used = o.inputTokens + o.outputTokens;
  tickets_.End(used > 0 ? std::optional<admission::Usage>(admission::Usage{used}) : std::nullopt);
  (void)task->Transition(task::TaskState(o.state));
  c_.metrics.IncTask(o.state == task::StateCompleted ? "completed" : "failed");
  for (std::string_view counter : o.requestCounters) {
    if (!counter.empty()) c_.metrics.IncRequest(counter);
  }
  c_.metrics.AddTokens(o.inputTokens, o.outputTokens);
  observability::Metrics::RequestEnd end;
  end.model = task->LogicalModel;
  end.outcome = modelStatus(o, task->Stream);
  end.tenant = task->TenantID;
  end.seconds = secondsSince(task->CreatedAtMonotonic);
  end.inputTokens = o.inputTokens;
  end.outputTokens = o.outputTokens;
  if (inferenceStart_) end.backendSeconds = secondsSince(*inferenceStart_);
  if (o.firstEventAt) {
    end.firstTokenSeconds = std::chrono::duration<double>(*o.firstEventAt - task->CreatedAtMonotonic).count();
  }
  c_.metrics.RecordRequestEnd(end);
  if (access_ != nullptr) {
    access_->model = task->LogicalModel;
    access_->taskID = task->ID;
    access_->outcome = task->GetState();
    access_->inputTokens = o.inputTokens;
    access_->outputTokens = o.outputTokens;
  }
  // A departed client's failure says nothing about the backend.
  if (!o.backendError.empty() && !clientGone) {
    c_.logger.Error("backend request failed", observability::F()
                                                  .Event("backend_error")
                                                  .RequestID(task->RequestID)
                                                  .TaskID(task->ID)
                                                  .Reason(o.backendError)
                                                  .Set("model", task->LogicalModel)
                                                  .Set("provider", target.Provider)
                                                  .Set("endpoint", platform::WithoutUserInfo(target.Endpoint))
                                                  .Set("backend_model", target.ActualModel));
    c_.metrics.IncBackendError(task->LogicalModel, platform::WithoutUserInfo(target.Endpoint));
  }
}

void RecordHealth(scheduler::CircuitBreaker* breaker, BackendHealth health, bool clientGone) {
  if (breaker == nullptr) return;
  switch (health) {
    case BackendHealth::kHealthy:
      breaker->RecordSuccess();
      break;
    case BackendHealth::kUnhealthy:
      if (!clientGone) breaker->RecordError();
      break;
    case BackendHealth::kUnjudged:
      break;
  }
}

platform::Awaitable<std::unique_ptr<TaskRun>> Admit(const Components& c, const Runtime& rt,
                                                   platform::ResponseWriter& w, platform::Request& r,
                                                   const std::string& requestID, const AdmissionRequest& a) {
  const auto admissionStart = std::chrono::steady_clock::now();
  const auto identity = auth::GetAppIdentityFromRequest(r);
  // A refusal after the model resolved; the earlier ones name no model that
  // could be a label and are not counted per model.
  auto countRefusal = [&](std::string_view status) {
    c.metrics.IncRequest(status);
    c.metrics.ObserveModelRequest(a.model, status, secondsSince(admissionStart));
  };
  auto refuse = [&](const char* code, const std::string& message, std::int64_t retryAfter = 0) {
    handler::GatewayError err = handler::NewGatewayErrorWithID(code, message, requestID);
    err.RetryAfterSeconds = retryAfter;
    handler::WriteError(w, err);
    return nullptr;
  };

  std::optional<router::ModelTarget> target;
  std::shared_ptr<adapter::ModelAdapter> adp;
  admission::Intake in;
  in.identity = identity.get();
  in.model = a.model;
  in.priority = config::ParsePriority(a.priority);
  in.estimatedTokens = a.estimatedTokens;
  in.resolve = [&]() -> std::optional<admission::Refusal> {
    auto resolved = rt.modelMap->Resolve(a.model);
    if (!resolved) return admission::Refusal{handler::CodeModelNotFound, resolved.error().message()};
    auto found = rt.registry->GetFor(resolved->Provider, resolved->Endpoint);
    if (!found) return admission::Refusal{handler::CodeModelUnavailable, found.error().message()};
    if (resolved->Embedding != a.embedding) {
      return admission::Refusal{handler::CodeInvalidRequest,
                                a.embedding ? "model " + a.model + " is not an embedding model"
                                            : "model " + a.model + " is an embedding model; use /v1/embeddings"};
    }
    if (a.check) {
      if (platform::Error err = a.check(*resolved, **found); !err.ok()) {
        return admission::Refusal{handler::CodeInvalidRequest, err.message()};
      }
    }
    for (const router::Instance& instance : resolved->Instances) in.instances.push_back(instance.Key);
    target = std::move(*resolved);
    adp = std::move(*found);
    return std::nullopt;
  };
  // Given back unless the request is handed its running slot.
  admission::Tickets tickets;
  const std::optional<admission::Refusal> refusal = c.gate.Run(in, tickets);
  WriteRateLimitHeaders(c, w, r);
  if (refusal) {
    if (!refusal->counter.empty()) countRefusal(refusal->counter);
    co_return refuse(refusal->code, refusal->message, refusal->retryAfterSeconds);
  }
  const task::TaskPriority priority = in.priority;

  auto t = task::NewTask(task::NewTaskID(c.replicaID), requestID, identity ? identity->AppID : std::string(),
                         identity ? identity->TenantID : std::string(), a.model, priority, a.stream);
  t->SessionID = a.sessionID;
  std::shared_ptr<InstancePlace> place;
  if (needsPlace(*target)) place = std::make_shared<InstancePlace>(c.balancer, *target);
  if (platform::Error err = c.scheduler.Submit(t, place); !err.ok()) {
    countRefusal("queue_full");
    co_return refuse(handler::CodeQueueFull, "queue is full, please retry later");
  }

  const auto queuedAt = std::chrono::steady_clock::now();
  const auto queueTimeout =
      a.queueTimeout.count() > 0 ? a.queueTimeout : std::chrono::milliseconds(rt.cfg.timeouts.default_queue_ms);
  // A task that can start at once needs no queue deadline (nor its timer).
  platform::Result<std::shared_ptr<task::Task>> handedOut = t;
  if (!c.scheduler.TakeAtOnce(t)) {
    const auto queueDeadline = platform::WithTimeout(r.ctx, queueTimeout);
    handedOut = co_await c.scheduler.Acquire(queueDeadline.ctx(), t);
  }
  if (!handedOut) {
    // Withdraws the task from the queue; a task cancelled while it waited is
    // already gone and stays CANCELLED.
    c.scheduler.Complete(t->ID);
    c.metrics.ObserveQueueWait(config::PriorityName(priority), secondsSince(queuedAt));
    countRefusal("queue_timeout");
    (void)t->Transition(task::StateTimedOut);
    co_return refuse(handler::CodeQueueTimeout, "queue timeout");
  }
  c.metrics.ObserveQueueWait(config::PriorityName(priority), secondsSince(queuedAt));
  t->SetQueueMs(millisSince(queuedAt));
  scheduler::Balancer::Placement placed = place ? place->TakePlacement() : c.balancer.Take(*target);
  if (!placed.lease) {
    // Every instance of the model opened while the request waited.
    c.scheduler.Complete(t->ID);
    (void)t->Transition(task::StateFailed);
    countRefusal("circuit_open");
    co_return refuse(handler::CodeModelUnavailable, "circuit breaker open, please retry later",
                     placed.retryAfterSeconds);
  }
  if (placed.lease.Endpoint() != target->Endpoint) {
    // The snapshot has an adapter for every instance it configures.
    auto found = rt.registry->GetFor(target->Provider, placed.lease.Endpoint());
    if (!found) {
      c.scheduler.Complete(t->ID);
      (void)t->Transition(task::StateFailed);
      co_return refuse(handler::CodeModelUnavailable, found.error().message());
    }
    adp = std::move(*found);
    target->Endpoint = placed.lease.Endpoint();
  }
  (void)t->Transition(task::StateRunning);
  co_return std::make_unique<TaskRun>(c, std::move(t), std::move(*target), std::move(adp),
                                      middleware::GetAccessDetails(r.ctx), std::move(tickets), std::move(in.breaker),
                                      std::move(placed.lease));
}

}  // namespace orvane::server
