#include "internal/server/runtime.h"

#include <chrono>
#include <set>
#include <utility>

#include "internal/adapter/adapter.h"
#include "internal/adapter/ollama.h"
#include "internal/adapter/vllm.h"
#include "internal/platform/loop_http_client.h"
#include "internal/router/overload.h"
#include "internal/router/router.h"

namespace orvane::server {
namespace {

// The adapter for one provider and endpoint: `previous`'s own when it has
// one, else a new one; null for a provider without an adapter.
// Its connection limit is timeouts.default_connect_ms, which is restart-only
// for that reason: a kept adapter keeps its client.
std::shared_ptr<adapter::ModelAdapter> adapterFor(const std::string& provider, const std::string& endpoint,
                                                  const config::TimeoutConfig& timeouts, const Runtime* previous) {
  if (previous != nullptr) {
    if (auto kept = previous->registry->GetFor(provider, endpoint)) return std::move(*kept);
  }
  const std::chrono::milliseconds overall = platform::LoopHTTPClient::kDefaultTimeout;
  const std::chrono::milliseconds connect(timeouts.default_connect_ms > 0
                                              ? timeouts.default_connect_ms
                                              : platform::LoopHTTPClient::kDefaultConnectTimeout.count());
  if (provider == "vllm") return adapter::NewVLLMAdapter(endpoint, overall, connect);
  if (provider == "ollama") return adapter::NewOllamaAdapter(endpoint, overall, connect);
  return nullptr;
}

// One adapter per provider and endpoint of every model's instances.
std::unique_ptr<adapter::Registry> newRegistry(const config::Config& cfg, const Runtime* previous) {
  auto registry = std::make_unique<adapter::Registry>();
  std::set<std::string> seen;
  for (const auto& [name, model] : cfg.models) {
    for (const std::string& endpoint : config::Endpoints(model)) {
      if (!seen.insert(model.provider + "|" + endpoint).second) continue;
      if (auto adp = adapterFor(model.provider, endpoint, cfg.timeouts, previous)) {
        registry->Register(model.provider, endpoint, std::move(adp));
      }
    }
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
using config::TimeoutConfig;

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
    // The adapters' clients keep the connection limit they were made with.
    {"timeouts.default_connect_ms", keep<&Config::timeouts, &TimeoutConfig::default_connect_ms>},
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
