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

}  // namespace

void WriteRateLimitHeaders(const Components& c, platform::ResponseWriter& w, const platform::Request& r) {
  if (const auto identity = auth::GetAppIdentityFromRequest(r)) writeRateLimitHeaders(w, c.limiter.Describe(*identity));
}

void TaskRun::Release() {
  if (released_) return;
  released_ = true;
  c_.scheduler.Complete(task->ID);
}

void TaskRun::Finish(const Outcome& o, bool clientGone) {
  if (inferenceStart_) task->SetInferenceMs(millisSince(*inferenceStart_));
  task->SetTotalMs(millisSince(task->CreatedAtMonotonic));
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
  }
  RecordHealth(breaker.get(), o.health, clientGone);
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
    in.instance = scheduler::InstanceKey(resolved->Provider, resolved->Endpoint);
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
  if (platform::Error err = c.scheduler.Submit(t); !err.ok()) {
    countRefusal("queue_full");
    co_return refuse(handler::CodeQueueFull, "queue is full, please retry later");
  }

  const auto queuedAt = std::chrono::steady_clock::now();
  const auto queueTimeout =
      a.queueTimeout.count() > 0 ? a.queueTimeout : std::chrono::milliseconds(rt.cfg.timeouts.default_queue_ms);
  const auto queueDeadline = platform::WithTimeout(r.ctx, queueTimeout);
  auto handedOut = co_await c.scheduler.Acquire(queueDeadline.ctx(), t);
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
  (void)t->Transition(task::StateRunning);
  co_return std::make_unique<TaskRun>(c, std::move(t), std::move(*target), std::move(adp),
                                      middleware::GetAccessDetails(r.ctx), std::move(tickets), std::move(in.breaker));
}

}  // namespace orvane::server
