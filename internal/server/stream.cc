#include "internal/handler/errors.h"
#include "internal/handler/sse.h"
#include "internal/handler/stream.h"
#include "internal/observability/logger.h"
#include "internal/server/execution.h"

namespace orvane::server {

platform::Awaitable<void> handleStreaming(const Components& c, platform::ResponseWriter& w, platform::Request& r,
                                          Execution& e) {
  task::Task& t = *e.run.task;
  auto sse = handler::NewSSEWriter(w);
  if (!sse) {
    e.run.Release();
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, "streaming not supported", e.requestID));
    co_return;
  }
  (void)t.Transition(task::StateStreaming);
  e.run.StartInference();

  // No deadline of its own: a stream is bounded by the client's connection and
  // the adapter's overall time limit.
  auto stream = co_await e.run.adapter->ChatCompletionStream(r.ctx, std::move(e.req));
  if (!stream) {
    // Counted as a failed task only: the stream never started.
    Outcome failed{task::StateFailed, {}};
    // A relay failure has its own "streaming error" line; one that stops the
    // stream from starting is a backend failure like any other.
    if (!stream.error().IsRefused()) failed.backendError = stream.error().message();
    e.run.Finish(failed, clientGone(r));
    // A refusal of the request itself is the client's to mend.
    const char* code = stream.error().IsRefused() ? handler::CodeInvalidRequest : handler::CodeModelUnavailable;
    handler::WriteError(w, handler::NewGatewayErrorWithID(code, stream.error().message(), e.requestID));
    co_return;
  }
  const handler::StreamEventInfo info{e.requestID, e.logicalModel, unixNow(), e.includeUsage};
  handler::StreamResult result = co_await handler::StreamChatCompletion(*sse, **stream, info);
  stream->reset();  // the backend exchange has ended once the stream is released

  const bool failed = !result.Error.ok();
  if (failed) {
    c.logger.Error("streaming error", observability::F().Event("stream_error").TaskID(t.ID).Reason(result.Error.message()));
  }
  // A stream that ended with a failure counts as a "stream_ok" request too.
  e.run.Finish(Outcome{failed ? task::StateFailed : task::StateCompleted, {"stream_ok"},
                       failed ? BackendHealth::kUnhealthy : BackendHealth::kHealthy, result.InputTokens,
                       result.OutputTokens, result.FirstEventAt},
               clientGone(r));
  // Nothing reached the client yet, so its status is still free: the failure
  // is answered as any other backend failure.
  if (failed && !result.Wrote) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeModelUnavailable, result.Error.message(), e.requestID));
  }
  // The chunked body's end waits for the append, as a plain answer does.
  const api::Message answer = handler::AnswerMessage(result.Text, result.ToolCalls);
  co_await saveSessionMessages(c, e.sessionID, t.TenantID, e.originalMessages, answer);
}

}  // namespace orvane::server
