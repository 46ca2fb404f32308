/*
 * Builds the table from logical model names to backend targets and answers lookups in it under a
 * shared lock. NewLogicalModelMapping fills the whole table in a local map, giving each target at
 * least one instance and a ready-made instance key, and then moves it into the mapping. Resolve
 * and List hand out copies that stay valid after the lock is released, while ForEach lends
 * references to its callback.
 */
#include "internal/router/router.h"

#include <utility>

namespace orvane::router {

std::string InstanceKey(std::string_view provider, std::string_view endpoint) {
  std::string key(provider);
  key += ' ';
  key += endpoint;
  return key;
}

platform::Result<ModelTarget> LogicalModelMapping::Resolve(const std::string& logicalModel) const {
  platform::ReaderMutexLock lock(&mu_);
  auto it = mapping_.find(logicalModel);
  if (it == mapping_.end()) {
    return platform::Error::New("logical model not found: " + logicalModel);
  }
  // The target is copied into the result before the lock is released.
  return it->second;
}

std::vector<std::string> LogicalModelMapping::List() const {
  platform::ReaderMutexLock lock(&mu_);
  std::vector<std::string> names;
  names.reserve(mapping_.size());
  for (const auto& [name, target] : mapping_) names.push_back(name);
  return names;
}

void LogicalModelMapping::ForEach(
    const std::function<bool(const std::string&, const ModelTarget&)>& visit) const {
  platform::ReaderMutexLock lock(&mu_);
  for (const auto& [name, target] : mapping_) {
    if (!visit(name, target)) return;
  }
}

std::unique_ptr<LogicalModelMapping> NewLogicalModelMapping(
    const std::map<std::string, config::ModelConfig>& models) {
  std::unordered_map<std::string, ModelTarget> mapping;
  mapping.reserve(models.size());
  for (const auto& [name, m] : models) {
    std::vector<Instance> instances;
    // Without a configured list the model's own endpoint becomes the only instance, with weight 1.
    // This keeps the list non-empty, which the front() call below relies on.
    if (m.instances.empty()) {
      instances.push_back(Instance{m.endpoint, m.max_concurrency, 1, InstanceKey(m.provider, m.endpoint)});
    }
    for (const config::InstanceConfig& in : m.instances) {
      // A negative limit means the model's setting applies, while 0 is kept as unlimited: with a
      // model limit of 4, -1 becomes 4, 0 stays 0 and 2 stays 2.
      instances.push_back(Instance{in.endpoint, in.max_concurrency < 0 ? m.max_concurrency : in.max_concurrency,
                                   in.weight, InstanceKey(m.provider, in.endpoint)});
    }
    // Copied, not moved, because the first instance must keep its own endpoint when the list goes
    // into the target.
    std::string first = instances.front().Endpoint;
    mapping.emplace(name, ModelTarget{
                              .LogicalModel = name,
                              .ActualModel = m.actual_model,
                              .Provider = m.provider,
                              .Endpoint = std::move(first),
                              .Instances = std::move(instances),
                              .ContextWindow = m.context_window,
                              .MaxOutputTokens = m.max_output_tokens,
                              .MaxConcurrency = m.max_concurrency,
                              .IdleUnloadSeconds = m.idle_unload_seconds,
                              .CancelSupported = m.cancel_supported,
                              .Embedding = m.kind == config::ModelKindEmbedding,
                              .StreamUsage = m.stream_usage,
                          });
  }
  return std::make_unique<LogicalModelMapping>(std::move(mapping));
}

}  // namespace orvane::router
