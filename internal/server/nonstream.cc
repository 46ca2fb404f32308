#include <nlohmann/json.hpp>

#include "internal/handler/errors.h"
#include "internal/observability/metrics.h"
#include "internal/scheduler/circuit_breaker.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/execution.h"
#include "pkg/api/codec.h"

namespace orvane::server {

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool clientGone(const platform::Request& r) { return r.ctx.Done(); }

api::Timing buildTiming(const task::Task& t) {
  api::Timing timing;
  timing.QueueMs = t.QueueMs();
  timing.FirstTokenMs = t.FirstTokenMs();
  timing.InferenceMs = t.InferenceMs();
  timing.TotalMs = t.TotalMs();
  return timing;
}

namespace {

void recordTimes(task::Task& t, std::chrono::steady_clock::time_point start) {
  t.SetInferenceMs(millisSince(start));
  t.SetTotalMs(millisSince(t.CreatedAtMonotonic));
}

// The bookkeeping of an answered call, whether by the target or the fallback.
void recordAnswered(const Components& c, const adapter::ChatResponse& resp) {
  c.metrics.AddTokens(resp.InputTokens, resp.OutputTokens);
  c.breaker.RecordSuccess();
}

void writeAnswer(platform::ResponseWriter& w, const Execution& e, const adapter::ChatResponse& resp, bool degraded) {
  api::ChatResponse answer = handler::BuildChatResponse(e.requestID, e.admitted.task->ID, e.logicalModel, unixNow(), resp);
  answer.Timing = buildTiming(*e.admitted.task);
  answer.Degraded = degraded;
  handler::WriteJSON(w, 200, api::EncodeChatResponse(answer));
}

}  // namespace

void handleNonStreaming(const Components& c, platform::ResponseWriter& w, platform::Request& r, const Execution& e) {
  task::Task& t = *e.admitted.task;
  const auto deadline = platform::WithTimeout(r.ctx, std::chrono::milliseconds(c.cfg.timeouts.default_inference_ms));
  const auto start = std::chrono::steady_clock::now();
  auto resp = e.admitted.adapter->ChatCompletion(deadline, e.req);

  if (resp) {
    recordTimes(t, start);
    // A task cancelled meanwhile refuses the move and stays CANCELLED; the
    // answer is written all the same.
    (void)t.Transition(task::StateCompleted);
    c.metrics.IncTask("completed");
    c.metrics.IncRequest("ok");
    e.admitted.Release();
    recordAnswered(c, *resp);
    writeAnswer(w, e, *resp, false);
    saveSessionMessages(c, e.sessionID, t.TenantID, e.originalMessages,
                        handler::AnswerMessage(resp->Content, resp->ToolCalls));
    return;
  }

  const platform::Error firstErr = resp.error();
  // The backend refused the request itself: no other model would take it
  // better, and the backend is healthy.
  if (firstErr.IsRefused()) {
    e.admitted.Release();
    (void)t.Transition(task::StateFailed);
    c.metrics.IncTask("failed");
    c.metrics.IncRequest("error");
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInvalidRequest, firstErr.message(), e.requestID));
    return;
  }

  auto fallback = tryOverloadFallback(c, r.ctx, e.req, e.admitted.target, e.logicalModel);
  if (fallback) {
    t.SetDegraded(true);
    recordTimes(t, start);
    e.admitted.Release();
    (void)t.Transition(task::StateCompleted);
    c.metrics.IncTask("completed");
    c.metrics.IncRequest("ok");
    c.metrics.IncRequest("overload_fallback");
    recordAnswered(c, *fallback);
    // A fallback answer comes from another model and is not kept in the
    // conversation.
    writeAnswer(w, e, *fallback, true);
    return;
  }

  e.admitted.Release();
  const bool timedOut = firstErr.message().find("timeout") != std::string::npos || deadline.ctx().Done();
  (void)t.Transition(timedOut ? task::StateTimedOut : task::StateFailed);
  c.metrics.IncTask("failed");
  c.metrics.IncRequest("error");
  // A client that went away says nothing about the backends' health; counting
  // it would let impatient clients open the breaker for everyone.
  if (!clientGone(r)) c.breaker.RecordError();
  if (timedOut) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInferenceTimeout, "inference timeout", e.requestID));
  } else {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeModelUnavailable, firstErr.message(), e.requestID));
  }
}

}  // namespace orvane::server
