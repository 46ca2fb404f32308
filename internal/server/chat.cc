#include <nlohmann/json.hpp>

#include "internal/auth/authenticator.h"
#include "internal/context/adapter_summary.h"
#include "internal/context/assembler.h"
#include "internal/context/summarizer.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/observability/metrics.h"
#include "internal/platform/uuid.h"
#include "internal/router/router.h"
#include "internal/scheduler/backpressure.h"
#include "internal/scheduler/circuit_breaker.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/respond.h"
#include "internal/session/store.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

// The messages to send: the request's own, or, when it continues a session of
// the caller's tenant that has history, that history and the new messages
// fitted to the target's context window.
std::vector<api::Message> messagesToSend(const Components& c, const api::ChatRequest& req,
                                         const std::string& tenantID, const router::ModelTarget& target,
                                         const std::shared_ptr<adapter::ModelAdapter>& adp) {
  if (req.SessionID.empty()) return req.Messages;
  auto found = c.sessions.Get(req.SessionID);
  if (!found || !found->has_value()) return req.Messages;
  const session::Session& s = **found;
  if (s.TenantID != tenantID || s.Messages.empty()) return req.Messages;

  context::Assembler assembler = context::NewAssembler(c.cfg.context);
  if (c.cfg.context.enable_llm_summary) {
    assembler.SetSummarizer(context::NewSummarizer(
        context::NewAdapterSummaryGenerator(adp, target.ActualModel, c.cfg.context.summary_max_tokens),
        std::chrono::seconds(c.cfg.context.summary_timeout_seconds)));
  }
  return assembler.Assemble(s.Messages, req.Messages, target.ContextWindow, target.MaxOutputTokens, req.ContextPolicy)
      .Messages;
}

}  // namespace

void handleChatCompletions(const Components& c, platform::ResponseWriter& w, platform::Request& r) {
  if (!requireMethod(w, r, "POST")) return;
  const std::string requestID = middleware::GetRequestID(r.ctx);
  const auto identity = auth::GetAppIdentityFromRequest(r);
  auto refuse = [&](const char* code, const std::string& message) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, message, requestID));
  };

  auto body = readBodyOrAnswer(w, r, requestID);
  if (!body) return;
  auto decoded = api::DecodeChatRequest(*body);
  if (!decoded) return refuse(handler::CodeInvalidRequest, "invalid JSON body");
  api::ChatRequest& req = *decoded;
  if (req.Model.empty()) return refuse(handler::CodeInvalidRequest, "model is required");
  if (req.Messages.empty()) return refuse(handler::CodeInvalidRequest, "messages is required");
  if (identity && !auth::CheckModelPermission(identity.get(), req.Model)) {
    return refuse(handler::CodePermissionDenied, "model not allowed for this application");
  }
  auto target = c.modelMap.Resolve(req.Model);
  if (!target) return refuse(handler::CodeModelUnavailable, target.error().message());
  auto adp = c.registry.GetFor(target->Provider, target->Endpoint);
  if (!adp) return refuse(handler::CodeModelUnavailable, adp.error().message());

  // A realtime priority the key may not use is served at normal priority
  // rather than refused.
  task::TaskPriority priority = config::ParsePriority(req.Priority);
  if (priority == task::PriorityRealtime && identity &&
      !auth::CheckPriorityPermission(identity.get(), task::PriorityRealtime)) {
    priority = task::PriorityNormal;
  }

  c.backpressure.Update(c.scheduler.RunningCount(), c.scheduler.QueueLength());
  if (!c.backpressure.ShouldAccept(priority)) {
    c.metrics.IncRequest("backpressure_rejected");
    return refuse(handler::CodeQueueFull, c.backpressure.RejectReason(priority));
  }
  if (!c.breaker.AllowRequest()) {
    c.metrics.IncRequest("circuit_open");
    return refuse(handler::CodeModelUnavailable, "circuit breaker open, please retry later");
  }

  auto t = task::NewTask(platform::NewUUID(), requestID, identity ? identity->AppID : std::string(),
                         identity ? identity->TenantID : std::string(), req.Model, priority, req.Stream);
  t->SessionID = req.SessionID;
  if (platform::Error err = c.scheduler.Submit(t); !err.ok()) {
    c.metrics.IncRequest("queue_full");
    return refuse(handler::CodeQueueFull, "queue is full, please retry later");
  }
  c.metrics.SetQueueLength(c.scheduler.QueueLength());

  const auto queuedAt = std::chrono::steady_clock::now();
  const auto queueDeadline = platform::WithTimeout(r.ctx, std::chrono::milliseconds(c.cfg.timeouts.default_queue_ms));
  auto handedOut = c.scheduler.GetNext(queueDeadline, t);
  if (!handedOut) {
    // Withdraws the task from the queue; a task cancelled while it waited is
    // already gone and stays CANCELLED.
    c.scheduler.Complete(t->ID);
    c.metrics.IncRequest("queue_timeout");
    (void)t->Transition(task::StateTimedOut);
    return refuse(handler::CodeQueueTimeout, "queue timeout");
  }
  t->SetQueueMs(millisSince(queuedAt));
  (void)t->Transition(task::StateRunning);
  c.metrics.SetRunningTasks(c.scheduler.RunningCount());

  Execution e;
  e.adapter = *adp;
  e.task = t;
  e.target = *target;
  e.requestID = requestID;
  e.logicalModel = req.Model;
  e.sessionID = req.SessionID;
  e.req.RequestID = requestID;
  e.req.Model = target->ActualModel;
  e.req.Messages = messagesToSend(c, req, t->TenantID, *target, *adp);
  e.originalMessages = std::move(req.Messages);  // kept for the session append
  e.req.MaxTokens = req.MaxOutputTokens > 0 ? req.MaxOutputTokens : target->MaxOutputTokens;
  e.req.Temperature = req.Temperature;
  e.req.TopP = req.TopP;
  e.req.Stream = req.Stream;
  e.req.CancelCh = t->Cancelled();

  if (req.Stream) {
    handleStreaming(c, w, r, e);
  } else {
    handleNonStreaming(c, w, r, e);
  }
}

}  // namespace orvane::server
