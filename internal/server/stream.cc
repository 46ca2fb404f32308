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

using Opened = platform::Result<std::unique_ptr<adapter::ChunkStream>>;

// Opens the backend stream under the exchange's context. Until the backend
// answered, no limit but the first piece's and the end's applies (and no
// keep-alive: the answer's status is not known yet); the limit that passed
// first, if one did, comes back with the opening's result.
platform::Awaitable<std::pair<Opened, std::optional<handler::StreamLimits::Passing>>> openStream(
    adapter::ModelAdapter& adp, platform::CancelableContext& exchange, const handler::StreamLimits& limits,
    adapter::ChatRequest req) {
  auto open = adp.ChatCompletionStream(exchange.ctx(), std::move(req));
  auto opening = co_await platform::Pending<Opened>::Start(std::move(open));
  std::optional<handler::StreamLimits::Passing> openLimit = limits.NextLimit(false, std::chrono::steady_clock::now());
  bool opened = true;
  if (openLimit) opened = co_await opening->WaitUntil(openLimit->At);
  if (opened) {
    openLimit.reset();
  } else {
    exchange.Cancel();
  }
  Opened stream = co_await opening->Get();
  co_return std::pair{std::move(stream), std::move(openLimit)};
}

}  // namespace

platform::Awaitable<void> handleStreaming(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                          platform::Request& r, Execution& e) {
  task::Task& t = *e.run.task;
  auto sse = handler::NewSSEWriter(w);
  if (!sse) {
    e.run.Release();
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, "streaming not supported", e.requestID));
    co_return;
  }
  (void)t.Transition(task::StateStreaming);
  e.run.StartInference();

  // Without limits of its own a stream is bounded by the client's connection
  // and the adapter's overall time limit. The exchange's own context lets a
  // passed limit end it, opening included.
  platform::CancelableContext exchange = platform::WithCancel(r.ctx);
  handler::StreamLimits limits = streamLimits(rt, e, exchange);
  // A stream that could not reach its instance is opened once more on
  // another, when the model has one.
  std::optional<adapter::ChatRequest> again;
  if (e.run.target.Instances.size() > 1) again = e.req;
  auto [stream, openLimit] = co_await openStream(*e.run.adapter, exchange, limits, std::move(e.req));
  if (!openLimit && !stream && again && e.run.MoveAfterUnsentFailure(rt, stream.error())) {
    std::tie(stream, openLimit) = co_await openStream(*e.run.adapter, exchange, limits, std::move(*again));
  }
  if (openLimit || !stream) {
    // Counted as a failed task only: the stream never started. A backend that
    // refused the connection, answered 5xx or did not answer within the
    // gateway's limit counts against its breaker; a refusal of the request
    // itself does not.
    Outcome failed{openLimit ? task::StateTimedOut : task::StateFailed, {},
                   openLimit ? timeoutHealth(e.limits) : BackendHealth::kUnhealthy};
    const char* code = handler::CodeModelUnavailable;
    std::string message;
    if (openLimit) {
      code = openLimit->Code;
      message = openLimit->Message;
    } else {
      message = stream.error().message();
      // A relay failure has its own "streaming error" line; one that stops
      // the stream from starting is a backend failure like any other.
      if (!stream.error().IsRefused()) failed.backendError = message;
      // A refusal of the request itself is the client's to mend.
      if (stream.error().IsRefused()) {
        code = handler::CodeInvalidRequest;
        failed.health = BackendHealth::kUnjudged;
      }
    }
    if (openLimit && isFirstTokenTimeout(code)) c.metrics.IncFirstTokenTimeout();
    e.run.Finish(failed, clientGone(r));
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, message, e.requestID));
    co_return;
  }
  const handler::StreamEventInfo info{e.requestID, e.logicalModel, unixNow(), e.includeUsage};
  handler::StreamResult result = co_await handler::StreamChatCompletion(*sse, **stream, info, std::move(limits));
  stream->reset();  // the backend exchange has ended once the stream is released

  const bool failed = !result.Error.ok();
  if (failed) {
    c.logger.Error("streaming error", observability::F().Event("stream_error").TaskID(t.ID).Reason(result.Error.message()));
  }
  if (result.TimedOut && isFirstTokenTimeout(result.Code)) c.metrics.IncFirstTokenTimeout();
  // A stream that ended with a failure counts as a "stream_ok" request too.
  // A broken stream counts against the breaker, and so does a passed limit
  // unless the client chose it.
  const std::string_view state = result.TimedOut ? task::StateTimedOut : failed ? task::StateFailed : task::StateCompleted;
  const BackendHealth health = result.TimedOut ? timeoutHealth(e.limits)
                               : failed        ? BackendHealth::kUnhealthy
                                               : BackendHealth::kHealthy;
  e.run.Finish(Outcome{state, {"stream_ok"}, health, result.InputTokens, result.OutputTokens, result.FirstEventAt},
               clientGone(r));
  // Nothing reached the client yet, so its status is still free: the failure
  // is answered as a JSON error with its code.
  if (failed && !sse->Wrote()) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(result.Code, result.Error.message(), e.requestID));
  }
  // The chunked body's end waits for the append, as a plain answer does.
  const api::Message answer = handler::AnswerMessage(result.Text, result.ToolCalls);
  co_await saveSessionMessages(c, e.sessionID, t.TenantID, e.originalMessages, answer);
}

}  // namespace orvane::server
