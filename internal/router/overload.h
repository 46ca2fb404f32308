// OverloadResolver picks the target a failed backend call may be answered
// from instead. It walks the configured strategies in order and returns the
// first target one of them finds, or a refusal with its reason. It calls no
// backend and keeps no state besides the strategy list.
//
// Part of a runtime snapshot, built after the logical model mapping of the
// same snapshot, which must outlive it. Immutable after construction, so Resolve may run on any number
// of threads; each finder walks the mapping under the mapping's read lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/config/config.h"
#include "internal/router/router.h"

namespace orvane::router {

using OverloadStrategy = int;
inline constexpr OverloadStrategy StrategySameModelOtherInstance = 0;
inline constexpr OverloadStrategy StrategySmallerLocalModel = 1;
inline constexpr OverloadStrategy StrategyBackupEdgeNode = 2;
inline constexpr OverloadStrategy StrategyReject = 3;

// The configuration name of `s` ("same_model_other_instance", ...), or
// "unknown" for any other value.
std::string StrategyName(OverloadStrategy s);

// Endpoints the caller rules out (an endpoint mapped to true is excluded),
// compared as exact text.
using EndpointSet = std::unordered_map<std::string, bool>;

// Whether a candidate target could serve the request at all (for instance,
// its backend kind supports every option the request asks for). Called under
// the mapping's read lock: it must not call back into the mapping.
using TargetFilter = std::function<bool(const ModelTarget&)>;

struct OverloadResult {
  OverloadStrategy Strategy = StrategyReject;  // StrategyReject for every refusal
  std::optional<ModelTarget> Target;           // absent when refused
  bool Rejected = false;
  std::string Reason;  // empty when a target is offered
};

class OverloadResolver {
 public:
  OverloadResolver(std::vector<OverloadStrategy> strategies, const LogicalModelMapping& modelMap)
      : strategies_(std::move(strategies)), modelMap_(modelMap) {}

  // Refusal reasons: "all overload strategies exhausted, request rejected"
  // when a reject entry is reached, "no fallback available for model <name>"
  // when the list ends without a target.
  // Embedding models are never offered; nor is a target `accept` turns down.
  OverloadResult Resolve(const std::string& currentModel, const EndpointSet& excludeEndpoints,
                         const TargetFilter& accept = nullptr) const;

  const std::vector<OverloadStrategy>& Strategies() const { return strategies_; }

 private:
  // Whether `t` may be offered at all.
  struct Eligible {
    const EndpointSet& exclude;
    const TargetFilter& accept;
    bool operator()(const ModelTarget& t) const;
  };
  std::optional<ModelTarget> findSameModelDifferentEndpoint(const std::string& currentModel,
                                                            const Eligible& eligible) const;
  std::optional<ModelTarget> findSmallerModel(const std::string& currentModel, const Eligible& eligible) const;
  std::optional<ModelTarget> findAnyAvailable(const Eligible& eligible) const;

  // Constant after construction; never empty.
  const std::vector<OverloadStrategy> strategies_;
  const LogicalModelMapping& modelMap_;
};

// The strategies are the "overload_strategy" names in order, each lower-cased
// and matched exactly; unknown names (hyphens, surrounding blanks) are skipped
// silently. When none matched, the list is just [StrategyReject].
std::unique_ptr<OverloadResolver> NewOverloadResolver(const config::RoutingConfig& routing,
                                                      const LogicalModelMapping& modelMap);

}  // namespace orvane::router
