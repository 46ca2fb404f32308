// LogicalModelMapping turns the logical model names clients send into the
// backend targets that serve them: which provider's adapter, which model name
// the backend knows, where the backend lives and its limits.
//
// Part of a runtime snapshot (internal/server/runtime.h): built from the
// models section of the configuration at start-up and at each reload, and
// only read afterwards.
//
// Thread-safe. mu_ (reader-writer) guards mapping_; Resolve, List and ForEach
// take it for reading and nothing takes it for writing after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"

namespace orvane::router {

// The key of one backend instance: its provider and its endpoint, exactly as
// configured ("<provider> <endpoint>").
std::string InstanceKey(std::string_view provider, std::string_view endpoint);

// One backend server of a logical model.
struct Instance {
  std::string Endpoint;            // exactly as configured
  std::int64_t MaxConcurrency = 0;  // requests in flight at once; 0: unlimited
  std::int64_t Weight = 1;          // its share of the model's requests
  // InstanceKey(provider, Endpoint), made once with the mapping rather than
  // on every request.
  std::string Key = {};
};

// The concrete backend target of one logical model.
struct ModelTarget {
  std::string LogicalModel;
  std::string ActualModel;
  std::string Provider;
  // The instance a request goes to: the first of Instances as resolved,
  // the one picked for it once admitted. Exactly as configured; with the
  // provider it identifies a backend instance.
  std::string Endpoint;
  std::vector<Instance> Instances;  // never empty: the one endpoint, or the configured list
  std::int64_t ContextWindow = 0;
  std::int64_t MaxOutputTokens = 0;
  std::int64_t MaxConcurrency = 0;  // the model's own setting, each instance's default
  std::int64_t IdleUnloadSeconds = 0;  // how long Ollama keeps the model loaded; 0: its default
  bool CancelSupported = false;
  bool Embedding = false;    // an embedding model: serves /v1/embeddings only
  bool StreamUsage = true;   // ask an OpenAI-compatible server for stream usage
};

class LogicalModelMapping {
 public:
  explicit LogicalModelMapping(std::unordered_map<std::string, ModelTarget> mapping)
      : mapping_(std::move(mapping)) {}
  LogicalModelMapping(const LogicalModelMapping&) = delete;
  LogicalModelMapping& operator=(const LogicalModelMapping&) = delete;

  // The target stored under exactly `logicalModel` (letter case counts).
  // Error: "logical model not found: <logicalModel>".
  platform::Result<ModelTarget> Resolve(const std::string& logicalModel) const;

  // Every logical name once, in no particular order (it may differ between
  // calls; nothing sorts it).
  std::vector<std::string> List() const;

  // Calls `visit` for each logical name and target, in no particular order,
  // holding the read lock for the whole walk; stops early when `visit` returns
  // false. `visit` must not call back into the mapping.
  void ForEach(const std::function<bool(const std::string& logicalModel,
                                        const ModelTarget& target)>& visit) const;

 private:
  mutable platform::SharedMutex mu_;
  std::unordered_map<std::string, ModelTarget> mapping_ GUARDED_BY(mu_);
};

// One target per entry of `models`, stored under the entry's key.
std::unique_ptr<LogicalModelMapping> NewLogicalModelMapping(
    const std::map<std::string, config::ModelConfig>& models);

}  // namespace orvane::router
