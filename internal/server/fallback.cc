#include "internal/observability/logger.h"
#include "internal/router/overload.h"
#include "internal/server/execution.h"

namespace orvane::server {

platform::Result<adapter::ChatResponse> tryOverloadFallback(const Components& c, const platform::Context& ctx,
                                                            const adapter::ChatRequest& req,
                                                            const router::ModelTarget& target,
                                                            const std::string& logicalModel) {
  const router::EndpointSet exclude{{target.Endpoint, true}};
  const router::OverloadResult result = c.overload.Resolve(logicalModel, exclude);
  if (result.Rejected || !result.Target) return platform::Error::New("overload: " + result.Reason);
  const router::ModelTarget& chosen = *result.Target;
  auto adp = c.registry.GetFor(chosen.Provider, chosen.Endpoint);
  if (!adp) return platform::Error::New("overload: adapter not found: " + adp.error().message());

  adapter::ChatRequest second;
  second.RequestID = req.RequestID;
  second.Model = chosen.ActualModel;
  // The conversation as fitted for the failed target; it is not fitted again.
  second.Messages = req.Messages;
  second.MaxTokens = chosen.MaxOutputTokens;
  second.Temperature = req.Temperature;
  second.TopP = req.TopP;
  second.Stream = false;
  second.CancelCh = req.CancelCh;

  c.logger.Info("overload fallback", observability::F()
                                         .Event("overload_fallback")
                                         .Set("strategy", router::StrategyName(result.Strategy))
                                         .Set("from", logicalModel)
                                         .Set("to", chosen.LogicalModel));
  const auto deadline = platform::WithTimeout(ctx, std::chrono::milliseconds(c.cfg.timeouts.default_inference_ms));
  return (*adp)->ChatCompletion(deadline, second);
}

}  // namespace orvane::server
