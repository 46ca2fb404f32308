#include <nlohmann/json.hpp>

#include "internal/handler/errors.h"
#include "internal/platform/json_writer.h"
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

void writeAnswer(platform::ResponseWriter& w, const Execution& e, const adapter::ChatResponse& resp, bool degraded) {
  api::ChatResponse answer = handler::BuildChatResponse(e.requestID, e.run.task->ID, e.logicalModel, unixNow(), resp);
  answer.Timing = buildTiming(*e.run.task);
  answer.Degraded = degraded;
  handler::WriteJSONWith(w, 200, [&answer](platform::json::Writer& out) { api::WriteChatResponse(out, answer); });
}

Outcome answered(const adapter::ChatResponse& resp, std::array<std::string_view, 2> counters) {
  return Outcome{task::StateCompleted, counters, BackendHealth::kHealthy, resp.InputTokens, resp.OutputTokens};
}

}  // namespace

platform::Awaitable<void> handleNonStreaming(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                             platform::Request& r, const Execution& e) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline =
      platform::WithDeadline(r.ctx, *e.limits.CallEnd(e.run.task->CreatedAtMonotonic, start, e.limits.inference));
  e.run.StartInference();
  auto resp = co_await e.run.adapter->ChatCompletion(deadline.ctx(), e.req);
  // Nothing reached the backend: another instance of the model may answer,
  // within the same limits.
  if (!resp && !deadline.ctx().Done() && e.run.MoveAfterUnsentFailure(rt, resp.error())) {
    resp = co_await e.run.adapter->ChatCompletion(deadline.ctx(), e.req);
  }

  if (resp) {
    // The answer is written even when the task was cancelled meanwhile. It
    // leaves only once the handler returns, after the session append.
    e.run.Finish(answered(*resp, {"ok"}), clientGone(r));
    writeAnswer(w, e, *resp, false);
    const api::Message answer = handler::AnswerMessage(resp->Content, resp->ToolCalls);
    co_await saveSessionMessages(c, e.sessionID, e.run.task->TenantID, e.originalMessages, answer);
    co_return;
  }

  const platform::Error firstErr = resp.error();
  // The backend refused the request itself: no other model would take it
  // better, and the backend is healthy.
  if (firstErr.IsRefused()) {
    e.run.Finish(Outcome{task::StateFailed, {"error"}}, clientGone(r));
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInvalidRequest, firstErr.message(), e.requestID));
    co_return;
  }

  // The fallback has its own inference time-out, but the request's total
  // limit still bounds it.
  std::optional<platform::CancelableContext> whole;
  if (e.limits.total) whole.emplace(platform::WithDeadline(r.ctx, e.run.task->CreatedAtMonotonic + *e.limits.total));
  const platform::Context& fallbackCtx = whole ? whole->ctx() : r.ctx;
  FallbackResult fallback =
      co_await tryOverloadFallback(c, rt, fallbackCtx, e.req, e.run.target, e.logicalModel, e.run.breaker.get());
  // A fallback target with a breaker of its own records its call there, and
  // the failed target its failure on the request's breaker; under the one
  // global breaker the request's outcome is the fallback's.
  {
    const BackendHealth health = fallback.answer                       ? BackendHealth::kHealthy
                                 : fallback.answer.error().IsRefused() ? BackendHealth::kUnjudged
                                                                       : BackendHealth::kUnhealthy;
    fallback.Record(health, clientGone(r));
  }
  if (fallback.answer) {
    e.run.task->SetDegraded(true);
    Outcome outcome = answered(*fallback.answer, {"ok", "overload_fallback"});
    if (fallback.own) outcome.health = BackendHealth::kUnhealthy;
    outcome.instanceFailed = true;
    e.run.Finish(outcome, clientGone(r));
    // A fallback answer comes from another model and is not kept in the
    // conversation.
    writeAnswer(w, e, *fallback.answer, true);
    co_return;
  }

  const bool timedOut = firstErr.message().find("timeout") != std::string::npos || deadline.ctx().Done();
  Outcome failed{timedOut ? task::StateTimedOut : task::StateFailed, {"error"}, BackendHealth::kUnhealthy};
  failed.backendError = firstErr.message();
  e.run.Finish(failed, clientGone(r));
  if (timedOut) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInferenceTimeout, "inference timeout", e.requestID));
  } else {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeModelUnavailable, firstErr.message(), e.requestID));
  }
}

}  // namespace orvane::server
