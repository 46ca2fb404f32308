#include "internal/handler/errors.h"
#include "internal/handler/sse.h"
#include "internal/handler/stream.h"
#include "internal/observability/logger.h"
#include "internal/observability/metrics.h"
#include "internal/scheduler/circuit_breaker.h"
#include "internal/scheduler/scheduler.h"
#include "internal/server/execution.h"

namespace orvane::server {

void handleStreaming(const Components& c, platform::ResponseWriter& w, platform::Request& r, const Execution& e) {
  task::Task& t = *e.admitted.task;
  auto sse = handler::NewSSEWriter(w);
  if (!sse) {
    e.admitted.Release();
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, "streaming not supported", e.requestID));
    return;
  }
  (void)t.Transition(task::StateStreaming);
  const auto start = std::chrono::steady_clock::now();

  // No deadline of its own: a stream is bounded by the client's connection and
  // the adapter's overall time limit.
  auto stream = e.admitted.adapter->ChatCompletionStream(r.ctx, e.req);
  if (!stream) {
    e.admitted.Release();
    (void)t.Transition(task::StateFailed);
    c.metrics.IncTask("failed");
    // A refusal of the request itself is the client's to mend.
    const char* code = stream.error().IsRefused() ? handler::CodeInvalidRequest : handler::CodeModelUnavailable;
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, stream.error().message(), e.requestID));
    return;
  }
  const handler::StreamEventInfo info{e.requestID, e.logicalModel, unixNow(), e.includeUsage};
  handler::StreamResult result = handler::StreamChatCompletion(*sse, **stream, info);
  stream->reset();  // the reader thread has ended once the stream is released

  if (!result.Error.ok()) {
    c.logger.Error("streaming error", observability::F().Event("stream_error").TaskID(t.ID).Reason(result.Error.message()));
    (void)t.Transition(task::StateFailed);
    c.metrics.IncTask("failed");
    // A client that went away aborted the backend call itself; that is no
    // sign of an unhealthy backend.
    if (!clientGone(r)) c.breaker.RecordError();
  } else {
    (void)t.Transition(task::StateCompleted);
    c.metrics.IncTask("completed");
    c.breaker.RecordSuccess();
  }
  t.SetInferenceMs(millisSince(start));
  t.SetTotalMs(millisSince(t.CreatedAtMonotonic));
  c.metrics.AddTokens(result.InputTokens, result.OutputTokens);
  e.admitted.Release();
  c.metrics.IncRequest("stream_ok");
  // Nothing reached the client yet, so its status is still free: the failure
  // is answered as any other backend failure.
  if (!result.Error.ok() && !result.Wrote) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeModelUnavailable, result.Error.message(), e.requestID));
  }
  saveSessionMessages(c, e.sessionID, t.TenantID, e.originalMessages,
                      handler::AnswerMessage(result.Text, result.ToolCalls));
}

}  // namespace orvane::server
