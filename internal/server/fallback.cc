#include "internal/adapter/adapter.h"
#include "internal/observability/logger.h"
#include "internal/router/overload.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/server/execution.h"

namespace orvane::server {

platform::Awaitable<FallbackResult> tryOverloadFallback(const Components& c, const Runtime& rt,
                                                        const platform::Context& ctx, const adapter::ChatRequest& req,
                                                        const router::ModelTarget& target,
                                                        const std::string& logicalModel,
                                                        const scheduler::CircuitBreaker* original) {
  // The same request for another target: the conversation as fitted for the
  // failed target (it is not fitted again), the client's options, and the
  // target's own model, limit, context window and residency.
  auto requestFor = [&req](const router::ModelTarget& t) {
    adapter::ChatRequest second = req;
    second.Model = t.ActualModel;
    second.MaxTokens = t.MaxOutputTokens;
    second.ContextWindow = t.ContextWindow;
    second.KeepAliveSeconds = t.IdleUnloadSeconds;
    second.StreamUsage = t.StreamUsage;
    second.Stream = false;
    return second;
  };
  // A target whose adapter would refuse the request is no fallback.
  auto accepts = [&](const router::ModelTarget& t) {
    auto adp = rt.registry->GetFor(t.Provider, t.Endpoint);
    return !adp || (*adp)->CheckRequest(requestFor(t)).ok();
  };
  const router::EndpointSet exclude{{target.Endpoint, true}};
  const router::OverloadResult result = rt.overload->Resolve(logicalModel, exclude, accepts);
  if (result.Rejected || !result.Target) {
    co_return FallbackResult{platform::Error::New("overload: " + result.Reason), nullptr};
  }
  const router::ModelTarget& chosen = *result.Target;
  auto adp = rt.registry->GetFor(chosen.Provider, chosen.Endpoint);
  if (!adp) {
    co_return FallbackResult{platform::Error::New("overload: adapter not found: " + adp.error().message()), nullptr};
  }
  // Under the global scope this is the breaker that admitted the request,
  // which is neither asked again nor told twice.
  std::shared_ptr<scheduler::CircuitBreaker> own =
      c.breakers.For(chosen.LogicalModel, scheduler::InstanceKey(chosen.Provider, chosen.Endpoint));
  if (own.get() == original) {
    own.reset();
  } else if (!own->AllowRequest()) {
    const std::string reason = "overload: circuit breaker open for " + chosen.LogicalModel;
    co_return FallbackResult{platform::Error::New(reason), nullptr};
  }
  adapter::ChatRequest second = requestFor(chosen);

  c.logger.Info("overload fallback", observability::F()
                                         .Event("overload_fallback")
                                         .Set("strategy", router::StrategyName(result.Strategy))
                                         .Set("from", logicalModel)
                                         .Set("to", chosen.LogicalModel));
  const auto deadline = platform::WithTimeout(ctx, std::chrono::milliseconds(rt.cfg.timeouts.default_inference_ms));
  // Awaited on its own: an await inside a braced initialiser is not safe
  // with every compiler.
  platform::Result<adapter::ChatResponse> answer = co_await (*adp)->ChatCompletion(deadline.ctx(), std::move(second));
  co_return FallbackResult{std::move(answer), std::move(own)};
}

}  // namespace orvane::server
