#include "internal/adapter/adapter.h"
#include "internal/observability/logger.h"
#include "internal/router/overload.h"
#include "internal/server/execution.h"

namespace orvane::server {

platform::Awaitable<platform::Result<adapter::ChatResponse>> tryOverloadFallback(const Components& c,
                                                                                const Runtime& rt,
                                                                                const platform::Context& ctx,
                                                                                const adapter::ChatRequest& req,
                                                                                const router::ModelTarget& target,
                                                                                const std::string& logicalModel) {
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
  if (result.Rejected || !result.Target) co_return platform::Error::New("overload: " + result.Reason);
  const router::ModelTarget& chosen = *result.Target;
  auto adp = rt.registry->GetFor(chosen.Provider, chosen.Endpoint);
  if (!adp) co_return platform::Error::New("overload: adapter not found: " + adp.error().message());
  adapter::ChatRequest second = requestFor(chosen);

  c.logger.Info("overload fallback", observability::F()
                                         .Event("overload_fallback")
                                         .Set("strategy", router::StrategyName(result.Strategy))
                                         .Set("from", logicalModel)
                                         .Set("to", chosen.LogicalModel));
  const auto deadline = platform::WithTimeout(ctx, std::chrono::milliseconds(rt.cfg.timeouts.default_inference_ms));
  co_return co_await (*adp)->ChatCompletion(deadline.ctx(), std::move(second));
}

}  // namespace orvane::server
