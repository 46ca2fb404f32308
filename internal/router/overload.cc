#include "internal/router/overload.h"

#include <string_view>
#include <utility>

namespace orvane::router {
namespace {

struct StrategyEntry {
  OverloadStrategy strategy;
  std::string_view name;
};

constexpr StrategyEntry strategyNames[] = {
    {StrategySameModelOtherInstance, "same_model_other_instance"},
    {StrategySmallerLocalModel, "smaller_local_model"},
    {StrategyBackupEdgeNode, "backup_edge_node"},
    {StrategyReject, "reject"},
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

OverloadResult refused(std::string reason) {
  OverloadResult r;
  r.Strategy = StrategyReject;
  r.Rejected = true;
  r.Reason = std::move(reason);
  return r;
}

bool excluded(const EndpointSet& exclude, const std::string& endpoint) {
  auto it = exclude.find(endpoint);
  return it != exclude.end() && it->second;
}

}  // namespace

std::string StrategyName(OverloadStrategy s) {
  for (const StrategyEntry& e : strategyNames) {
    if (e.strategy == s) return std::string(e.name);
  }
  return "unknown";
}

bool OverloadResolver::Eligible::operator()(const ModelTarget& t) const {
  return !t.Embedding && !excluded(exclude, t.Endpoint) && (!accept || accept(t));
}

OverloadResult OverloadResolver::Resolve(const std::string& currentModel, const EndpointSet& excludeEndpoints,
                                         const TargetFilter& accept) const {
  const Eligible eligible{excludeEndpoints, accept};
  for (OverloadStrategy s : strategies_) {
    std::optional<ModelTarget> found;
    switch (s) {
      case StrategySameModelOtherInstance:
        found = findSameModelDifferentEndpoint(currentModel, eligible);
        break;
      case StrategySmallerLocalModel:
        found = findSmallerModel(currentModel, eligible);
        break;
      case StrategyBackupEdgeNode:
        found = findAnyAvailable(eligible);
        break;
      case StrategyReject:
        return refused("all overload strategies exhausted, request rejected");
    }
    if (found) {
      OverloadResult r;
      r.Strategy = s;
      r.Target = std::move(found);
      return r;
    }
  }
  return refused("no fallback available for model " + currentModel);
}

std::optional<ModelTarget> OverloadResolver::findSameModelDifferentEndpoint(
    const std::string& currentModel, const Eligible& eligible) const {
  auto current = modelMap_.Resolve(currentModel);
  if (!current) return std::nullopt;
  std::optional<ModelTarget> found;
  modelMap_.ForEach([&](const std::string& name, const ModelTarget& t) {
    if (name != currentModel && t.ActualModel == current->ActualModel && eligible(t)) {
      found = t;
      return false;
    }
    return true;
  });
  return found;
}

std::optional<ModelTarget> OverloadResolver::findSmallerModel(const std::string& currentModel,
                                                              const Eligible& eligible) const {
  auto current = modelMap_.Resolve(currentModel);
  if (!current) return std::nullopt;
  std::optional<ModelTarget> best;
  modelMap_.ForEach([&](const std::string& name, const ModelTarget& t) {
    if (name != currentModel && eligible(t) &&
        t.ContextWindow < current->ContextWindow &&
        (!best || t.ContextWindow > best->ContextWindow)) {
      best = t;
    }
    return true;
  });
  return best;
}

std::optional<ModelTarget> OverloadResolver::findAnyAvailable(const Eligible& eligible) const {
  std::optional<ModelTarget> found;
  modelMap_.ForEach([&](const std::string&, const ModelTarget& t) {
    if (!eligible(t)) return true;
    found = t;
    return false;
  });
  return found;
}

std::unique_ptr<OverloadResolver> NewOverloadResolver(const config::RoutingConfig& routing,
                                                      const LogicalModelMapping& modelMap) {
  std::vector<OverloadStrategy> strategies;
  for (const std::string& configured : routing.overload_strategy) {
    const std::string name = lowerASCII(configured);
    for (const StrategyEntry& e : strategyNames) {
      if (e.name == name) strategies.push_back(e.strategy);
    }
  }
  if (strategies.empty()) strategies.push_back(StrategyReject);
  return std::make_unique<OverloadResolver>(std::move(strategies), modelMap);
}

}  // namespace orvane::router
