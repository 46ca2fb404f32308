#include "internal/adapter/adapter.h"
#include "internal/observability/logger.h"
#include "internal/router/overload.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/server/execution.h"

namespace orvane::server {

platform::Result<FallbackChoice> chooseOverloadFallback(const Components& c, const Runtime& rt,
                                                        const adapter::ChatRequest& req,
                                                        const router::ModelTarget& target,
                                                        const std::string& logicalModel,
                                                        const scheduler::CircuitBreaker* original, bool stream) {
  // The same request for another target: the conversation as fitted for the
  // failed target (it is not fitted again), the client's options, and the
  // target's own model, limit, context window and residency.
  auto requestFor = [&req, stream](const router::ModelTarget& t) {
    adapter::ChatRequest second = req;
    second.Model = t.ActualModel;
    second.MaxTokens = t.MaxOutputTokens;
    second.ContextWindow = t.ContextWindow;
    second.KeepAliveSeconds = t.IdleUnloadSeconds;
    second.StreamUsage = t.StreamUsage;
    second.Stream = stream;
    return second;
  };
  // A target whose adapter would refuse the request is no fallback, nor is
  // one without room on any instance.
  auto accepts = [&](const router::ModelTarget& t) {
    auto adp = rt.registry->GetFor(t.Provider, t.Endpoint);
    // Room first: it is cheaper to ask than the adapter, which needs the
    // request built for the target.
    return c.balancer.HasRoom(t) && (!adp || (*adp)->CheckRequest(requestFor(t)).ok());
  };
  const router::EndpointSet exclude{{target.Endpoint, true}};
  const router::OverloadResult result = rt.overload->Resolve(logicalModel, exclude, accepts);
  if (result.Rejected || !result.Target) return platform::Error::New("overload: " + result.Reason);
  router::ModelTarget chosen = *result.Target;
  const std::string breakerOpen = "overload: circuit breaker open for " + chosen.LogicalModel;
  // The fallback call takes a place on one of its model's instances like
  // any request; that instance's breaker is asked there.
  scheduler::Balancer::Placement placed = c.balancer.Take(chosen);
  if (!placed.lease) {
    return platform::Error::New(placed.allOpen ? breakerOpen
                                               : "overload: no instance of " + chosen.LogicalModel + " has room");
  }
  chosen.Endpoint = placed.lease.Endpoint();
  auto adp = rt.registry->GetFor(chosen.Provider, chosen.Endpoint);
  if (!adp) return platform::Error::New("overload: adapter not found: " + adp.error().message());
  // Under the global scope this is the breaker that admitted the request,
  // which is neither asked again nor told twice; under the instance scope
  // it is the placed instance's, asked already.
  std::shared_ptr<scheduler::CircuitBreaker> own =
      c.breakers.For(chosen.LogicalModel, scheduler::InstanceKey(chosen.Provider, chosen.Endpoint));
  if (own.get() == original) {
    own.reset();
  } else if (own != placed.lease.Breaker() && !own->AllowRequest()) {
    return platform::Error::New(breakerOpen);
  }

  c.logger.Info("overload fallback", observability::F()
                                         .Event("overload_fallback")
                                         .Set("strategy", router::StrategyName(result.Strategy))
                                         .Set("from", logicalModel)
                                         .Set("to", chosen.LogicalModel));
  return FallbackChoice{std::move(*adp), requestFor(chosen), std::move(own), std::move(placed.lease)};
}

platform::Awaitable<FallbackResult> tryOverloadFallback(const Components& c, const Runtime& rt,
                                                        const platform::Context& ctx, const adapter::ChatRequest& req,
                                                        const router::ModelTarget& target,
                                                        const std::string& logicalModel,
                                                        const scheduler::CircuitBreaker* original) {
  platform::Result<FallbackChoice> choice = chooseOverloadFallback(c, rt, req, target, logicalModel, original, false);
  if (!choice) co_return FallbackResult{choice.error(), nullptr};
  const auto deadline = platform::WithTimeout(ctx, std::chrono::milliseconds(rt.cfg.timeouts.default_inference_ms));
  // Awaited on its own: an await inside a braced initialiser is not safe
  // with every compiler.
  platform::Result<adapter::ChatResponse> answer =
      co_await choice->adapter->ChatCompletion(deadline.ctx(), std::move(choice->request));
  co_return FallbackResult{std::move(answer), std::move(choice->own), std::move(choice->place)};
}

void RecordFallbackHealth(const std::shared_ptr<scheduler::CircuitBreaker>& own, scheduler::Balancer::Lease& place,
                          BackendHealth health, bool clientGone) {
  RecordHealth(own.get(), health, clientGone);
  if (place && place.Breaker() != own) RecordHealth(place.Breaker().get(), health, clientGone);
  place.Release();
}

void FallbackResult::Record(BackendHealth health, bool clientGone) { RecordFallbackHealth(own, place, health, clientGone); }

}  // namespace orvane::server
