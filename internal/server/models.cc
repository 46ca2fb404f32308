#include <algorithm>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "internal/adapter/adapter.h"
#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/platform/json.h"
#include "internal/platform/url_text.h"
#include "internal/router/router.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/probe_results.h"
#include "internal/server/handlers.h"
#include "internal/server/prober.h"
#include "internal/server/respond.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

// The text of `s` as the inside of a JSON string (quotes, backslashes and
// control characters escaped).
std::string jsonStringContent(const std::string& s) {
  auto quoted = platform::json::Marshal(nlohmann::json(s));
  if (!quoted || quoted->size() < 2) return std::string();
  return quoted->substr(1, quoted->size() - 2);
}

api::ModelInfo modelInfo(const Components& c, const std::string& name) {
  return api::ModelInfo{name, "model", c.startedUnix, "orvane-gateway"};
}

}  // namespace

void handleHealth(platform::ResponseWriter& w, platform::Request& r) {
  handler::WriteJSON(w, 200, {{"status", "ok"}});
}

void handleModels(const Components& c, const Runtime& rt, platform::ResponseWriter& w, platform::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  api::ModelListResponse list;
  list.Object = "list";
  std::vector<std::string> names = rt.modelMap->List();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) list.Data.push_back(modelInfo(c, name));
  handler::WriteJSON(w, 200, api::EncodeModelListResponse(list));
}

void handleModelByID(const Components& c, const Runtime& rt, platform::ResponseWriter& w, platform::Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  const std::string name = pathID(r, "/v1/models/");
  const auto identity = auth::GetAppIdentityFromRequest(r);
  // A model the key may not use answers as an unknown one.
  if (!rt.modelMap->Resolve(name) || (identity && !auth::CheckModelPermission(identity.get(), name))) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeModelNotFound, "logical model not found: " + name,
                                                          middleware::GetRequestID(r.ctx)));
    return;
  }
  handler::WriteJSON(w, 200, api::EncodeModelInfo(modelInfo(c, name)));
}

void handleUnknownAPIPath(platform::ResponseWriter& w, platform::Request& r) {
  handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeNotFound, "no such endpoint: " + r.Path,
                                                        middleware::GetRequestID(r.ctx)));
}

namespace {

void writeReady(platform::ResponseWriter& w) {
  w.WriteHeader(200);
  (void)w.Write("{\"status\":\"ready\"}");
}

void writeNotReady(platform::ResponseWriter& w, const std::vector<std::string>& reasons) {
  std::string body = "{\"status\":\"not_ready\",\"reasons\":[\"";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) body += "\",\"";
    body += jsonStringContent(reasons[i]);
  }
  body += "\"]}";
  w.WriteHeader(503);
  (void)w.Write(body);
}

// Why `in` is out of rotation, from its last probe and its own breaker, or
// "" when it is healthy. Texts name the endpoint as failed probes do, without
// its user-info.
std::string unhealthyReason(const Components& c, const BackendInstance& in) {
  const std::optional<scheduler::ProbeResults::Probe> last = c.probes.Last(in.key);
  if (!last) return "no health check of " + platform::WithoutUserInfo(in.endpoint) + " yet";
  if (!last->passed) return last->reason;
  if (!c.breakers.Instance(in.key)->WouldAllow()) {
    return "circuit breaker of " + platform::WithoutUserInfo(in.endpoint) + " open";
  }
  return std::string();
}

// With active probes: ready while every model has an instance that passed
// its last probe and whose breaker is not open; the reasons name every
// instance that is out, once, by its provider, in the order the backends
// are asked without probes. A model whose provider has no adapter is never
// probed, as it is never asked without probes either.
void answerFromProbes(const Components& c, const Runtime& rt, platform::ResponseWriter& w) {
  std::vector<std::string> reasons;
  std::set<std::string> named;
  bool everyModel = true;
  for (const auto& [name, model] : rt.cfg.models) {
    bool probed = false;
    bool healthy = false;
    for (const BackendInstance& in : InstancesOf(model)) {
      if (!rt.registry->GetFor(in.provider, in.endpoint)) continue;
      probed = true;
      const std::string why = unhealthyReason(c, in);
      if (why.empty()) {
        healthy = true;
      } else if (named.insert(in.key).second) {
        reasons.push_back(in.provider + ": " + why);
      }
    }
    everyModel = everyModel && (healthy || !probed);
  }
  if (everyModel) return writeReady(w);
  writeNotReady(w, reasons);
}

}  // namespace

platform::Awaitable<void> handleReady(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                      platform::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  // A draining gateway is about to go: no backend is asked.
  if (c.draining.load()) {
    w.WriteHeader(503);
    (void)w.Write("{\"status\":\"not_ready\",\"reasons\":[\"draining\"]}");
    co_return;
  }
  if (rt.cfg.routing.health_check_seconds > 0) {
    answerFromProbes(c, rt, w);
    co_return;
  }
  // Every adapter is asked, one per provider and endpoint, each failure named
  // by its provider.
  std::vector<std::string> reasons;
  for (const adapter::Registry::Entry& entry : rt.registry->Entries()) {
    if (platform::Error err = co_await entry.Adapter->HealthCheck(r.ctx); !err.ok()) {
      reasons.push_back(entry.Name + ": " + err.message());
    }
  }
  if (reasons.empty()) {
    writeReady(w);
  } else {
    writeNotReady(w, reasons);
  }
}

}  // namespace orvane::server
