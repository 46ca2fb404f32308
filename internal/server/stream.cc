#include "internal/handler/errors.h"
#include "internal/handler/sse.h"
#include "internal/handler/stream.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/platform/pending.h"
#include "internal/server/execution.h"

namespace orvane::server {
namespace {

// The relay's limits for a backend call that starts now: keep-alive from the
// snapshot, the rest from the request's limits. The first-piece and idle
// limits count from the call's start, the end from the inference and total
// limits.
handler::StreamLimits streamLimits(const Runtime& rt, const Execution& e, platform::CancelableContext& exchange) {
  const auto start = std::chrono::steady_clock::now();
  handler::StreamLimits limits;
  limits.KeepAlive = std::chrono::seconds(rt.cfg.server.sse_keepalive_seconds);
  if (e.limits.firstToken) limits.FirstTokenBy = start + *e.limits.firstToken;
  if (e.limits.idle) limits.Idle = *e.limits.idle;
  limits.EndBy = e.limits.CallEnd(e.run.task->CreatedAtMonotonic, start, e.limits.streamInference);
  limits.Abandon = [&exchange] { exchange.Cancel(); };
  return limits;
}

// Compared as text: each translation unit may hold its own copy of a code's
// literal.
bool isFirstTokenTimeout(const char* code) {
  return code != nullptr && std::string_view(code) == handler::CodeFirstTokenTimeout;
}

// What a stream's passed limit says of the backend: a limit of the
// gateway's own (timeouts.stream_limits) found it too slow; one the client
// chose says nothing, or impatient clients would open the breaker for
// everyone.
BackendHealth timeoutHealth(const RequestLimits& limits) {
  return limits.clientChose ? BackendHealth::kUnjudged : BackendHealth::kUnhealthy;
}

// How one streamed backend call ended. A stream that never opened wrote
// nothing and carries the opening's failure in `result` (its Error, the Code
// to answer it with, and TimedOut for a passed limit).
struct StreamAttempt {
  handler::StreamResult result;
  bool opened = false;   // the backend accepted the stream and it was relayed
  bool refused = false;  // the backend refused the request itself
  BackendHealth health = BackendHealth::kUnjudged;  // what the call says of its backend
};

std::string_view stateOf(const handler::StreamResult& result) {
  if (result.TimedOut) return task::StateTimedOut;
  return result.Error.ok() ? task::StateCompleted : task::StateFailed;
}

// The outcome of a stream that was relayed: a stream that ended with a
// failure counts as a "stream_ok" request too.
Outcome relayed(const handler::StreamResult& result, std::string_view extraCounter, BackendHealth health) {
  return Outcome{stateOf(result), {"stream_ok", extraCounter}, health,
                 result.InputTokens, result.OutputTokens, result.FirstEventAt};
}

using Opened = platform::Result<std::unique_ptr<adapter::ChunkStream>>;

// Awaits `open` until `limit` passes: a limit that passed cancels the
// exchange and stays set (what `open` gave then is of no use), one that did
// not is reset. Without a limit the opening is awaited directly, which saves
// a coroutine and a loop turn before the first event.
platform::Awaitable<Opened> openWithin(platform::Awaitable<Opened> open,
                                       std::optional<handler::StreamLimits::Passing>& limit,
                                       platform::CancelableContext& exchange) {
  if (!limit) co_return co_await std::move(open);
  auto opening = co_await platform::Pending<Opened>::Start(std::move(open));
  if (co_await opening->WaitUntil(limit->At)) {
    limit.reset();
  } else {
    exchange.Cancel();
  }
  co_return co_await opening->Get();
}

// Opens the stream of `req` (moved from) on `adp` under the limits of a call
// that starts now, relays it to `sse` and tells how it ended in `a`. The
// first-token time-outs are counted and a relay failure logged here, once
// per call. The request and the attempt are the caller's: a copy of either
// would sit in this frame and in the caller's for as long as the stream
// lasts.
platform::Awaitable<void> streamOnce(const Components& c, const Runtime& rt, platform::Request& r, const Execution& e,
                                     adapter::ModelAdapter& adp, adapter::ChatRequest& req, handler::SSEWriter& sse,
                                     bool degraded, StreamAttempt& a) {
  a = StreamAttempt{};
  // Without limits of its own a stream is bounded by the client's connection
  // and the adapter's overall time limit. The exchange's own context lets a
  // passed limit end it, opening included.
  platform::CancelableContext exchange = platform::WithCancel(r.ctx);
  handler::StreamLimits limits = streamLimits(rt, e, exchange);
  auto open = adp.ChatCompletionStream(exchange.ctx(), std::move(req));
  // Until the backend answered, no limit but the first piece's and the end's
  // applies (and no keep-alive: the answer's status is not known yet).
  std::optional<handler::StreamLimits::Passing> openLimit = limits.NextLimit(false, std::chrono::steady_clock::now());
  auto stream = co_await openWithin(std::move(open), openLimit, exchange);
  if (openLimit) {
    a.result.Error = platform::Error::WithKind(platform::ErrorKind::kDeadlineExceeded, openLimit->Message);
    a.result.Code = openLimit->Code;
    a.result.TimedOut = true;
    a.health = timeoutHealth(e.limits);
    if (isFirstTokenTimeout(a.result.Code)) c.metrics.IncFirstTokenTimeout();
    co_return;
  }
  if (!stream) {
    // A backend that refused the connection or answered 5xx counts against
    // its breaker; a refusal of the request itself is the client's to mend.
    a.result.Error = stream.error();
    a.refused = stream.error().IsRefused();
    a.result.Code = a.refused ? handler::CodeInvalidRequest : handler::CodeModelUnavailable;
    a.health = a.refused ? BackendHealth::kUnjudged : BackendHealth::kUnhealthy;
    co_return;
  }
  a.opened = true;
  const handler::StreamEventInfo info{e.requestID, e.logicalModel, unixNow(), e.includeUsage, degraded};
  co_await handler::StreamChatCompletion(sse, **stream, info, limits, a.result);
  stream->reset();  // the backend exchange has ended once the stream is released

  const bool failed = !a.result.Error.ok();
  if (failed) {
    c.logger.Error("streaming error",
                   observability::F().Event("stream_error").TaskID(e.run.task->ID).Reason(a.result.Error.message()));
  }
  if (a.result.TimedOut && isFirstTokenTimeout(a.result.Code)) c.metrics.IncFirstTokenTimeout();
  // A broken stream counts against the breaker, and so does a passed limit
  // unless the client chose it.
  a.health = a.result.TimedOut ? timeoutHealth(e.limits) : failed ? BackendHealth::kUnhealthy : BackendHealth::kHealthy;
}

// Whether a failed stream may still be answered by the overload fallback:
// nothing reached the client (not even a keep-alive comment), so its status
// is still free; the backend did not refuse the request itself; the client
// is still there, the task was not cancelled, and the request's total limit
// leaves time for a second call.
bool mayFallBack(const platform::Request& r, const Execution& e, const handler::SSEWriter& sse,
                 const StreamAttempt& first) {
  if (first.result.Error.ok() || first.refused || sse.Wrote()) return false;
  if (clientGone(r) || e.run.task->IsCancelled()) return false;
  return !e.limits.total || std::chrono::steady_clock::now() < e.run.task->CreatedAtMonotonic + *e.limits.total;
}

// The overload fallback of a stream that failed before anything was
// written, streamed from its target. A target with a breaker of its own
// records its call there, and the failed target its failure on the
// request's breaker; under the one global breaker the request's outcome is
// the fallback's. True once the fallback's stream reached the client (whole
// or broken off); false when there was none or it failed before writing,
// and the first failure is still to be answered.
platform::Awaitable<bool> streamFallback(const Components& c, const Runtime& rt, platform::Request& r,
                                         const Execution& e, handler::SSEWriter& sse, const adapter::ChatRequest& req,
                                         const StreamAttempt& first) {
  platform::Result<FallbackChoice> choice =
      chooseOverloadFallback(c, rt, req, e.run.target, e.logicalModel, e.run.breaker.get(), true);
  if (!choice) co_return false;
  StreamAttempt second;
  co_await streamOnce(c, rt, r, e, *choice->adapter, choice->request, sse, true, second);
  RecordFallbackHealth(choice->own, choice->place, second.health, clientGone(r));
  if (!sse.Wrote()) co_return false;
  e.run.task->SetDegraded(true);
  Outcome outcome = relayed(second.result, "overload_fallback", choice->own ? first.health : second.health);
  outcome.instanceFailed = first.health == BackendHealth::kUnhealthy;
  e.run.Finish(outcome, clientGone(r));
  // A fallback's stream comes from another model and is not kept in the
  // conversation.
  co_return true;
}

// Records how the request's own stream ended, answers a failure that nothing
// was written for as a JSON error, and saves a relayed answer.
platform::Awaitable<void> finishStream(const Components& c, platform::ResponseWriter& w, platform::Request& r,
                                       const Execution& e, const handler::SSEWriter& sse, const StreamAttempt& a) {
  const handler::StreamResult& result = a.result;
  if (!a.opened) {
    // Counted as a failed task only: the stream never started. A relay
    // failure has its own "streaming error" line; one that stops the stream
    // from starting is a backend failure like any other.
    Outcome failed{stateOf(result), {}, a.health};
    if (!result.TimedOut && !a.refused) failed.backendError = result.Error.message();
    e.run.Finish(failed, clientGone(r));
    handler::WriteError(w, handler::NewGatewayErrorWithID(result.Code, result.Error.message(), e.requestID));
    co_return;
  }
  e.run.Finish(relayed(result, {}, a.health), clientGone(r));
  // Nothing reached the client yet, so its status is still free: the failure
  // is answered as a JSON error with its code.
  if (!result.Error.ok() && !sse.Wrote()) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(result.Code, result.Error.message(), e.requestID));
  }
  // The chunked body's end waits for the append, as a plain answer does.
  const api::Message answer = handler::AnswerMessage(result.Text, result.ToolCalls);
  co_await saveSessionMessages(c, e.sessionID, e.run.task->TenantID, e.originalMessages, answer);
}

}  // namespace

platform::Awaitable<void> handleStreaming(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                          platform::Request& r, Execution& e) {
  auto sse = handler::NewSSEWriter(w);
  if (!sse) {
    e.run.Release();
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, "streaming not supported", e.requestID));
    co_return;
  }
  (void)e.run.task->Transition(task::StateStreaming);
  e.run.StartInference();

  // The first call takes the request; a retry on another instance or a
  // fallback needs it afterwards. Kept on the heap, and only then: the frame
  // holds it for as long as the stream lasts.
  std::unique_ptr<adapter::ChatRequest> retained;
  if (rt.cfg.routing.stream_fallback || e.run.target.Instances.size() > 1) {
    retained = std::make_unique<adapter::ChatRequest>(e.req);
  }
  StreamAttempt first;
  co_await streamOnce(c, rt, r, e, *e.run.adapter, e.req, *sse, false, first);
  // A stream that could not reach its instance is opened once more on
  // another of the model's.
  if (retained && !first.opened && !first.result.TimedOut && !clientGone(r) &&
      e.run.MoveAfterUnsentFailure(rt, first.result.Error)) {
    e.req = *retained;
    co_await streamOnce(c, rt, r, e, *e.run.adapter, e.req, *sse, false, first);
  }
  if (retained && rt.cfg.routing.stream_fallback && mayFallBack(r, e, *sse, first)) {
    const bool answered = co_await streamFallback(c, rt, r, e, *sse, *retained, first);
    if (answered) co_return;
  }
  co_await finishStream(c, w, r, e, *sse, first);
}

}  // namespace orvane::server
