// The execution of an admitted chat request once its task runs: the single
// JSON answer or the event stream, each with its overload fallback; and the
// session append that follows both. Coroutines on the request's loop; every argument
// outlives the call (the caller awaits it at once).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/http.h"
#include "internal/router/router.h"
#include "internal/server/admission.h"
#include "internal/server/components.h"
#include "internal/server/runtime.h"
#include "internal/server/time_limits.h"
#include "internal/task/task.h"
#include "pkg/api/types.h"

namespace orvane::server {

// Everything the intake hands over to an execution path.
struct Execution {
  TaskRun& run;  // the task (RUNNING on entry), its target and adapter; records the outcome
  adapter::ChatRequest req;
  std::string requestID;
  std::string logicalModel;  // as the client sent it
  std::string sessionID;     // "" for none
  std::vector<api::Message> originalMessages;  // the client's new messages, untrimmed
  bool includeUsage = false;  // the client's stream_options.include_usage
  RequestLimits limits;       // the request's time limits
};

// The backend call under the request's inference and total limits (answered
// 408 "INFERENCE_TIMEOUT" once one passed), one fallback attempt, and
// the bookkeeping of every outcome. The task leaves the scheduler on every path.
// A backend's refusal of the request itself answers 400 with its text and
// neither falls back nor counts against the breaker. The time-out and the
// fallback's strategies and targets come from `rt`, the request's snapshot.
platform::Awaitable<void> handleNonStreaming(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                             platform::Request& r, const Execution& e);
// The streamed backend call relayed event by event (e.req is moved from). A
// failure before anything was written is answered as a JSON error, one after
// it ends the stream with an error event. With routing.stream_fallback, a
// failure before anything was written (not a refusal of the request itself)
// first gets the overload fallback, as a single answer does, streamed from
// its target under limits of its own call; its closing event carries
// "degraded": true and nothing of it is saved to the session. A keep-alive
// comment counts as written. Once the backend accepted the stream,
// keep-alive comments go out every server.sse_keepalive_seconds of silence.
// A passed first-piece limit is "FIRST_TOKEN_TIMEOUT" (counted in
// orvane_first_token_timeouts_total), a passed idle, inference or total
// limit "INFERENCE_TIMEOUT"; the task then ends TIMED_OUT.
platform::Awaitable<void> handleStreaming(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                          platform::Request& r, Execution& e);
// The target an overload fallback goes to: its adapter, the request fitted
// for it, and its breaker when that is not the failed request's (`own`,
// null under the global breaker); the caller records its call there.
struct FallbackChoice {
  std::shared_ptr<adapter::ModelAdapter> adapter;
  adapter::ChatRequest request;
  std::shared_ptr<scheduler::CircuitBreaker> own;
  scheduler::Balancer::Lease place;  // the place on the instance the call goes to
};
// Records a fallback call's health on `own` and on its instance's breaker
// (once, when they are one), and frees the instance's place.
void RecordFallbackHealth(const std::shared_ptr<scheduler::CircuitBreaker>& own, scheduler::Balancer::Lease& place,
                          BackendHealth health, bool clientGone);
// The target the overload resolver picks among those whose adapter accepts
// the request (streamed when `stream`), the failed target's endpoint
// excluded, and the "overload fallback" line for it. A target with its own
// breaker (`original` is the failed request's) is chosen only while that
// breaker lets a call through. Fails with "overload: <reason>".
platform::Result<FallbackChoice> chooseOverloadFallback(const Components& c, const Runtime& rt,
                                                        const adapter::ChatRequest& req,
                                                        const router::ModelTarget& target,
                                                        const std::string& logicalModel,
                                                        const scheduler::CircuitBreaker* original, bool stream);
// What the overload fallback did: its answer or error, and the breaker of
// the target it called when that is not the breaker of the failed request
// (`own`, null otherwise: the global breaker, or no call was made).
struct FallbackResult {
  platform::Result<adapter::ChatResponse> answer;
  std::shared_ptr<scheduler::CircuitBreaker> own;
  scheduler::Balancer::Lease place = {};  // the fallback's instance; empty when no call was made
  // RecordFallbackHealth for this call.
  void Record(BackendHealth health, bool clientGone);
};
// One second, non-streamed attempt against the target
// chooseOverloadFallback picks, under timeouts.default_inference_ms; the
// caller records the call's outcome on `own`.
platform::Awaitable<FallbackResult> tryOverloadFallback(const Components& c, const Runtime& rt,
                                                        const platform::Context& ctx, const adapter::ChatRequest& req,
                                                        const router::ModelTarget& target,
                                                        const std::string& logicalModel,
                                                        const scheduler::CircuitBreaker* original);
// The adapter request for `target`: its model name, context window and stream
// usage, the client's messages and options, and `maxTokens` (the target's own
// limit when 0).
adapter::ChatRequest adapterRequest(const api::ChatRequest& req, const router::ModelTarget& target,
                                    const std::string& requestID, std::int64_t maxTokens);
// Appends the client's messages and the answer to the session when it belongs
// to `tenantID`; failures are only logged, one line per message. An answer
// with neither text nor tool calls is not stored. The store is used on the
// blocking pool; the caller's answer waits for it, so a client that has the
// whole answer finds the conversation stored.
platform::Awaitable<void> saveSessionMessages(const Components& c, const std::string& sessionID,
                                              const std::string& tenantID,
                                              const std::vector<api::Message>& userMessages,
                                              const api::Message& answer);
// Unix seconds now, the "created" of answers.
std::int64_t unixNow();
// The task's timings as the wire record.
api::Timing buildTiming(const task::Task& t);

// Whole milliseconds since `start`, fractions dropped.
std::int64_t millisSince(std::chrono::steady_clock::time_point start);
// Whether the request's own context ended: the client went away. A passed
// inference deadline is not this: it ends only the derived context.
bool clientGone(const platform::Request& r);

}  // namespace orvane::server
