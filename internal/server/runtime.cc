#include "internal/server/runtime.h"

#include <set>
#include <utility>

#include "internal/adapter/adapter.h"
#include "internal/adapter/ollama.h"
#include "internal/adapter/vllm.h"
#include "internal/router/overload.h"
#include "internal/router/router.h"

namespace orvane::server {
namespace {

// The adapter for one provider and endpoint: `previous`'s own when it has
// one, else a new one; null for a provider without an adapter.
std::shared_ptr<adapter::ModelAdapter> adapterFor(const config::ModelConfig& model, const Runtime* previous) {
  if (previous != nullptr) {
    if (auto kept = previous->registry->GetFor(model.provider, model.endpoint)) return std::move(*kept);
  }
  if (model.provider == "vllm") return adapter::NewVLLMAdapter(model.endpoint);
  if (model.provider == "ollama") return adapter::NewOllamaAdapter(model.endpoint);
  return nullptr;
}

std::unique_ptr<adapter::Registry> newRegistry(const config::Config& cfg, const Runtime* previous) {
  auto registry = std::make_unique<adapter::Registry>();
  std::set<std::string> seen;
  for (const auto& [name, model] : cfg.models) {
    if (!seen.insert(model.provider + "|" + model.endpoint).second) continue;
    if (auto adp = adapterFor(model, previous)) registry->Register(model.provider, model.endpoint, std::move(adp));
  }
  return registry;
}

// One restart-only setting: its name and how to keep its running value.
struct RestartOnly {
  const char* name;
  // Sets the setting of `next` to that of `running`; true when they differed.
  bool (*keep)(const config::Config& running, config::Config& next);
};

template <auto Section, auto Member>
bool keep(const config::Config& running, config::Config& next) {
  auto& value = next.*Section.*Member;
  const auto& old = running.*Section.*Member;
  if (value == old) return false;
  value = old;
  return true;
}

using config::Config;
using config::ObservabilityConfig;
using config::ServerConfig;
using config::StorageConfig;

// Everything else is applied by a reload: the snapshot's sections (models,
// routing, timeouts, context) for new requests, and the limits of the
// components that outlive it (scheduler, circuit_breaker with its scope: a
// new scope starts the breakers afresh under their new keys, backpressure, and
// limits.default_tenant and limits.tenants, the rate limiter's tenant caps).
constexpr RestartOnly kRestartOnly[] = {
    // The listener and the HTTP server's options.
    {"server.host", keep<&Config::server, &ServerConfig::host>},
    {"server.port", keep<&Config::server, &ServerConfig::port>},
    {"server.admin_api", keep<&Config::server, &ServerConfig::admin_api>},
    {"server.admin_port", keep<&Config::server, &ServerConfig::admin_port>},
    {"server.max_request_body_mb", keep<&Config::server, &ServerConfig::max_request_body_mb>},
    {"server.event_loops", keep<&Config::server, &ServerConfig::event_loops>},
    {"server.write_stall_timeout_seconds", keep<&Config::server, &ServerConfig::write_stall_timeout_seconds>},
    // Every answer's header, and the prefix of every task id the replica
    // still holds.
    {"server.replica_id", keep<&Config::server, &ServerConfig::replica_id>},
    // Read by the entry sequence from the configuration it started with.
    {"server.drain_delay_seconds", keep<&Config::server, &ServerConfig::drain_delay_seconds>},
    // The databases are opened once.
    {"storage.session_db", keep<&Config::storage, &StorageConfig::session_db>},
    {"storage.task_state", keep<&Config::storage, &StorageConfig::task_state>},
    // The route table, and the label set every series of a family shares.
    {"observability.metrics_path", keep<&Config::observability, &ObservabilityConfig::metrics_path>},
    {"observability.tenant_metrics", keep<&Config::observability, &ObservabilityConfig::tenant_metrics>},
};

}  // namespace

Runtime::Runtime(config::Config cfg, std::unique_ptr<router::LogicalModelMapping> modelMap,
                 std::unique_ptr<adapter::Registry> registry, std::unique_ptr<router::OverloadResolver> overload)
    : cfg(std::move(cfg)),
      modelMap(std::move(modelMap)),
      registry(std::move(registry)),
      overload(std::move(overload)) {}

Runtime::~Runtime() = default;

std::shared_ptr<const Runtime> NewRuntime(config::Config cfg, const Runtime* previous) {
  auto modelMap = router::NewLogicalModelMapping(cfg.models);
  auto overload = router::NewOverloadResolver(cfg.routing, *modelMap);
  auto registry = newRegistry(cfg, previous);
  return std::make_shared<const Runtime>(std::move(cfg), std::move(modelMap), std::move(registry),
                                         std::move(overload));
}

std::vector<std::string> KeepRestartOnlySettings(const config::Config& running, config::Config& next) {
  std::vector<std::string> changed;
  for (const RestartOnly& setting : kRestartOnly) {
    if (setting.keep(running, next)) changed.emplace_back(setting.name);
  }
  return changed;
}

}  // namespace orvane::server
