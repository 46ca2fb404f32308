#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/adapter/adapter.h"
#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/platform/json.h"
#include "internal/router/router.h"
#include "internal/server/handlers.h"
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

platform::Awaitable<void> handleReady(const Components& c, const Runtime& rt, platform::ResponseWriter& w,
                                      platform::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  // A draining gateway is about to go: no backend is asked.
  if (c.draining.load()) {
    w.WriteHeader(503);
    (void)w.Write("{\"status\":\"not_ready\",\"reasons\":[\"draining\"]}");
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
    w.WriteHeader(200);
    (void)w.Write("{\"status\":\"ready\"}");
    co_return;
  }
  std::string body = "{\"status\":\"not_ready\",\"reasons\":[\"";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) body += "\",\"";
    body += jsonStringContent(reasons[i]);
  }
  body += "\"]}";
  w.WriteHeader(503);
  (void)w.Write(body);
}

}  // namespace orvane::server
