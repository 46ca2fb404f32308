/*
 * Serves the key admin routes: list, create, enable or disable, and delete the API keys of the
 * caller's tenant. The factory at the end builds the key store, the route table and the middleware
 * chain, then gives that chain to an HTTP server. A request passes the chain, reaches the
 * dispatcher for its path and goes on to a coroutine for its method, which runs the key store call
 * on the blocking pool and resumes to write the answer. That coroutine returns an Outcome, from
 * which the dispatcher writes the action line. Handlers share only references to the key store,
 * the pool and the logger.
 */
#include "internal/server/admin.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/auth/key_admin.h"
#include "internal/auth/key_db.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/observability/logger.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/http_server.h"
#include "internal/platform/path_router.h"
#include "internal/platform/wall_time.h"
#include "internal/server/handlers.h"
#include "internal/server/listener.h"
#include "internal/server/respond.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

using platform::Error;
using platform::Result;
using W = platform::ResponseWriter;
using R = platform::Request;

constexpr const char* kKeysPath = "/v1/admin/keys";
// Both a route pattern and the prefix that keyIDFromPath hands to pathID, so the two uses must
// stay the same text.
constexpr const char* kKeyPath = "/v1/admin/keys/";
// Key requests are a few hundred bytes.
constexpr std::int64_t kBodyLimitMB = 1;
constexpr std::int64_t kLowestPriority = 4;  // priorities run from 0 (most urgent) to 4

// What the admin handlers use; the listener owns or borrows all of it and
// outlives them.
struct Admin {
  // References only, so a copy is cheap. Handlers take the struct by value, which puts the copy in
  // the coroutine frame, where it stays valid across each co_await.
  auth::KeyAdmin& keys;
  platform::BlockingPool& blocking;
  observability::Logger& logger;
};

// How a request ended, for its action line.
struct Outcome {
  int status = 0;
  std::int64_t keyID = 0;  // the target key; 0: none
  std::string reason{};    // why it failed; empty on success
};

Outcome answerError(W& w, const std::string& requestID, const char* code, std::string message,
                    std::int64_t keyID = 0) {
  // The message is passed by copy here because the next line still moves it into the Outcome;
  // client and action line thus get the same text.
  handler::WriteError(w, handler::NewGatewayErrorWithID(code, message, requestID));
  return Outcome{handler::HTTPStatusForCode(code), keyID, std::move(message)};
}

// The identity RequireAdmin let through: never null behind it.
const auth::AppIdentity& caller(const R& r) { return *auth::GetAppIdentityFromRequest(r); }

// Works only behind RequireAdmin, since caller() dereferences the identity without a check.
void logAction(const Admin& a, const R& r, const char* action, const Outcome& o) {
  const auth::AppIdentity& who = caller(r);
  observability::LogFields fields = observability::F()
                                        .Event("admin_action")
                                        .RequestID(middleware::GetRequestID(r.ctx))
                                        .Set("action", action)
                                        .Set("application", who.AppID)
                                        .Set("tenant_id", who.TenantID)
                                        .Set("status", o.status);
  // Ids handed out by keyIDFromPath are positive, so 0 can mean "no target" and the field is left
  // out, as for a list or a malformed id.
  if (o.keyID > 0) fields.Set("key_id", o.keyID);
  if (!o.reason.empty()) fields.Reason(o.reason);
  a.logger.Info("admin action", fields);
}

// The key id of /v1/admin/keys/<id>: a positive decimal number; nullopt for
// anything else, which names no key either.
std::optional<std::int64_t> keyIDFromPath(const R& r) {
  const std::string text = pathID(r, kKeyPath);
  std::int64_t id = 0;
  // from_chars skips no spaces, takes no plus sign and reports overflow through ec. It stops at
  // the first non-digit, so "12x" parses as 12 with `end` short of the text's end and is refused
  // by the next line; "-3" parses whole and falls to the sign check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

// An expiry as the API shows it: RFC 3339 in UTC; a stored text that cannot
// be read (the key is refused) as it is stored.
std::optional<std::string> shownExpiry(const std::optional<std::string>& stored) {
  // NULL and empty text both mean no expiry to show.
  if (!stored || stored->empty()) return std::nullopt;
  std::optional<platform::WallTime> t = auth::ParseKeyExpiry(*stored);
  if (!t) return stored;
  t->offsetSeconds = 0;
  return platform::FormatRFC3339Nano(*t);
}

// A row as the API shows it. Fails, like the authenticator's load, when a
// stored list cannot be read (a row edited by hand).
Result<api::AdminKey> shownKey(const auth::KeyRow& row) {
  const std::string where = "key " + std::to_string(row.ID);
  // NULL is refused rather than shown as an empty list, so a damaged row can't pass for one with a
  // real setting.
  if (!row.AllowedModels) return Error::New(where + ": column allowed_models is NULL");
  if (!row.AllowedPriorities) return Error::New(where + ": column allowed_priorities is NULL");
  Result<std::vector<std::string>> models = auth::DecodeAllowedModels(*row.AllowedModels);
  if (!models) return models.error().Wrap(where);
  Result<std::vector<std::int64_t>> priorities = auth::DecodeAllowedPriorities(*row.AllowedPriorities);
  if (!priorities) return priorities.error().Wrap(where);
  // Positional initialisation: the order must match the fields of api::AdminKey. The empty string
  // is the key's own text, which only createKey fills in afterwards.
  return api::AdminKey{row.ID,
                       row.AppID,
                       row.TenantID,
                       row.Name,
                       std::move(*models),
                       std::move(*priorities),
                       row.IsEnabled,
                       shownExpiry(row.ExpiresAt),
                       "",
                       row.Limits.RPM,
                       row.Limits.TPM,
                       row.Limits.MaxConcurrent};
}

// The key a creation request describes, or why it cannot be one (answered
// 400). Whether the caller may grant it is LimitToCreator's question.
Result<auth::NewKey> newKeyFrom(api::AdminKeyRequest req) {
  // The checks run in order and the first failure is reported. They read `req`, so they all come
  // before the moves at the end of the function.
  if (req.AppID.empty()) return Error::New("app_id is required");
  if (req.Name.empty()) return Error::New("name is required");
  for (std::size_t i = 0; i < req.Models.size(); ++i) {
    if (req.Models[i].empty()) return Error::New("models[" + std::to_string(i) + "] is empty");
  }
  for (std::size_t i = 0; i < req.Priorities.size(); ++i) {
    const std::int64_t p = req.Priorities[i];
    if (p < 0 || p > kLowestPriority) {
      // The range is also spelled out in this text, so a change of kLowestPriority needs a change
      // here. A request with priorities [1, 5] gives "priorities[1]: 5 is not a priority (0 to
      // 4)".
      return Error::New("priorities[" + std::to_string(i) + "]: " + std::to_string(p) + " is not a priority (0 to 4)");
    }
  }
  for (auto [name, value] : {std::pair{"rpm_limit", req.RPMLimit}, std::pair{"tpm_limit", req.TPMLimit},
                             std::pair{"max_concurrent", req.MaxConcurrent}}) {
    // An absent limit passes and stays unset; an explicit 0 is refused, so it can't be used to ask
    // for "no limit".
    if (value && *value <= 0) return Error::New(std::string(name) + " must be a positive integer");
  }
  auth::NewKey key;
  key.Limits = auth::KeyLimits{req.RPMLimit, req.TPMLimit, req.MaxConcurrent};
  if (!req.ExpiresAt.empty()) {
    const std::optional<platform::WallTime> expiry = platform::ParseRFC3339(req.ExpiresAt);
    if (!expiry) return Error::New("expires_at: \"" + req.ExpiresAt + "\" is not an RFC 3339 time");
    // Stored in the key table's own expiry form, not as the client wrote it. An empty expires_at
    // skips this block and leaves the key without an expiry.
    key.ExpiresAt = auth::FormatKeyExpiry(*expiry);
  }
  key.AppID = std::move(req.AppID);
  key.TenantID = std::move(req.TenantID);
  key.Name = std::move(req.Name);
  key.AllowedModels = std::move(req.Models);
  key.AllowedPriorities = std::move(req.Priorities);
  // Carried over without judgement; createKey passes the result to LimitToCreator before anything
  // is stored.
  key.IsAdmin = req.IsAdmin;
  return key;
}

platform::Awaitable<Outcome> listKeys(Admin a, W& w, R& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  // The tenant is copied into the closure, so the pool thread needn't touch the request. `a` can
  // be captured by reference because it lives in this coroutine's frame, which stays suspended
  // until the call is done.
  auto list = [&a, tenant = caller(r).TenantID] { return a.keys.List(tenant); };
  Result<std::vector<auth::KeyRow>> rows = co_await platform::RunBlocking(a.blocking, std::move(list));
  if (!rows) co_return answerError(w, requestID, handler::CodeInternalError, rows.error().message());
  api::AdminKeyList out;
  for (const auth::KeyRow& row : *rows) {
    Result<api::AdminKey> shown = shownKey(row);
    // One unreadable row fails the whole list, rather than being left out of it silently.
    if (!shown) co_return answerError(w, requestID, handler::CodeInternalError, shown.error().message());
    out.Keys.push_back(std::move(*shown));
  }
  handler::WriteJSON(w, 200, api::EncodeAdminKeyList(out));
  co_return Outcome{200};
}

platform::Awaitable<Outcome> createKey(Admin a, W& w, R& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  std::optional<std::string> body = readBodyOrAnswer(w, r, requestID);
  // readBodyOrAnswer has already answered when it returns nothing, so only the outcome for the
  // action line is built here.
  if (!body) co_return Outcome{400, 0, "invalid JSON body"};
  Result<api::AdminKeyRequest> req = api::DecodeAdminKeyRequest(*body);
  if (!req) {
    co_return answerError(w, requestID, handler::CodeInvalidRequest, "invalid JSON body: " + req.error().message());
  }
  Result<auth::NewKey> key = newKeyFrom(std::move(*req));
  if (!key) co_return answerError(w, requestID, handler::CodeInvalidRequest, key.error().message());
  // Must come before Create: past this point the key is written to the table.
  if (Error err = auth::LimitToCreator(caller(r), *key); !err.ok()) {
    co_return answerError(w, requestID, handler::CodePermissionDenied, err.message());
  }
  auto create = [&a, &key] { return a.keys.Create(*key); };
  Result<auth::KeyAdmin::Issued> issued = co_await platform::RunBlocking(a.blocking, std::move(create));
  if (!issued) co_return answerError(w, requestID, handler::CodeInternalError, issued.error().message());
  Result<api::AdminKey> shown = shownKey(issued->Row);
  // The row exists by now, so the outcome carries its id even though the answer is an error.
  if (!shown) co_return answerError(w, requestID, handler::CodeInternalError, shown.error().message(), issued->Row.ID);
  // The one place where the key's text enters an answer; shownKey leaves it empty for the other
  // routes.
  shown->Key = std::move(issued->Key);
  handler::WriteJSON(w, 201, api::EncodeAdminKey(*shown));
  co_return Outcome{201, issued->Row.ID};
}

// `enabled` learns the value asked for once the body is read.
platform::Awaitable<Outcome> updateKey(Admin a, W& w, R& r, std::optional<bool>& enabled) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  const std::optional<std::int64_t> id = keyIDFromPath(r);
  // The id is checked before the body is read, so a malformed id answers 404 whatever the body
  // holds.
  if (!id) co_return answerError(w, requestID, handler::CodeNotFound, "key not found");
  std::optional<std::string> body = readBodyOrAnswer(w, r, requestID);
  if (!body) co_return Outcome{400, *id, "invalid JSON body"};
  Result<api::AdminKeyUpdate> change = api::DecodeAdminKeyUpdate(*body);
  if (!change) {
    co_return answerError(w, requestID, handler::CodeInvalidRequest, "invalid JSON body: " + change.error().message(),
                          *id);
  }
  // Tests whether the field is present, not its value: {"enabled": false} passes and {} is
  // refused.
  if (!change->Enabled) co_return answerError(w, requestID, handler::CodeInvalidRequest, "enabled is required", *id);
  // Set before the store is called, so the action line names the right action even when the change
  // then fails or finds no key.
  enabled = change->Enabled;
  auto set = [&a, id = *id, on = *change->Enabled, tenant = caller(r).TenantID] {
    return a.keys.SetEnabled(id, on, tenant);
  };
  Result<std::optional<auth::KeyRow>> after = co_await platform::RunBlocking(a.blocking, std::move(set));
  if (!after) co_return answerError(w, requestID, handler::CodeInternalError, after.error().message(), *id);
  // Two levels of failure: the outer Result is a store error, the inner empty optional means no
  // row matched this id within the caller's tenant.
  if (!after->has_value()) co_return answerError(w, requestID, handler::CodeNotFound, "key not found", *id);
  Result<api::AdminKey> shown = shownKey(**after);
  if (!shown) co_return answerError(w, requestID, handler::CodeInternalError, shown.error().message(), *id);
  handler::WriteJSON(w, 200, api::EncodeAdminKey(*shown));
  co_return Outcome{200, *id};
}

platform::Awaitable<Outcome> deleteKey(Admin a, W& w, R& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  const std::optional<std::int64_t> id = keyIDFromPath(r);
  if (!id) co_return answerError(w, requestID, handler::CodeNotFound, "key not found");
  auto remove = [&a, id = *id, tenant = caller(r).TenantID] { return a.keys.Delete(id, tenant); };
  Result<bool> removed = co_await platform::RunBlocking(a.blocking, std::move(remove));
  if (!removed) co_return answerError(w, requestID, handler::CodeInternalError, removed.error().message(), *id);
  // A false result is not a store error: no key was deleted for this id and tenant, and the answer
  // is the same as for a malformed id.
  if (!*removed) co_return answerError(w, requestID, handler::CodeNotFound, "key not found", *id);
  w.WriteHeader(204);
  co_return Outcome{204, *id};
}

platform::Awaitable<void> handleKeys(Admin a, W& w, R& r) {
  if (r.Method == "GET") {
    // The action line is written after the coroutine has finished, so it holds the status actually
    // reached.
    const Outcome o = co_await listKeys(a, w, r);
    logAction(a, r, "list_keys", o);
  } else if (r.Method == "POST") {
    const Outcome o = co_await createKey(a, w, r);
    logAction(a, r, "create_key", o);
  } else {
    answerMethodNotAllowed(w, r);
  }
}

platform::Awaitable<void> handleKeyByID(Admin a, W& w, R& r) {
  if (r.Method == "PATCH") {
    // Lives in this frame and is filled by updateKey through a reference, which is valid because
    // the call is awaited right here.
    std::optional<bool> enabled;
    const Outcome o = co_await updateKey(a, w, r, enabled);
    // Still empty when the request failed before a value was known, as with a bad id or invalid
    // JSON; then the neutral "update_key" is logged.
    logAction(a, r, !enabled ? "update_key" : *enabled ? "enable_key" : "disable_key", o);
  } else if (r.Method == "DELETE") {
    const Outcome o = co_await deleteKey(a, w, r);
    logAction(a, r, "delete_key", o);
  } else {
    answerMethodNotAllowed(w, r);
  }
}

}  // namespace

AdminListener::AdminListener(const config::Config& cfg, observability::Logger& logger) : cfg_(cfg), logger_(logger) {}

// Defined here because the header only forward-declares the types held by unique_ptr, and
// destroying them needs their full definitions.
AdminListener::~AdminListener() = default;

Result<std::unique_ptr<AdminListener>> NewAdminListener(const config::Config& cfg, const std::string& keysAt,
                                                        const auth::Authenticator& authenticator,
                                                        platform::EventLoops& loops, platform::BlockingPool& blocking,
                                                        observability::Logger& logger,
                                                        std::function<void()> keysChanged,
                                                        const std::function<platform::AsyncHandler(platform::AsyncHandler)>& afterKeyCheck) {
  // The constructor is private and open to this friend function, which std::make_unique is not.
  // Any early return below destroys the half-built listener.
  std::unique_ptr<AdminListener> l(new AdminListener(cfg, logger));
  auto keys = auth::NewKeyAdmin(keysAt, std::move(keysChanged));
  if (!keys) return keys.error();
  l->keys_ = std::move(*keys);

  l->router_ = std::make_unique<platform::PathRouter>();
  // Refers to the KeyAdmin object itself, so keys_ must be set before this line and not replaced
  // while the routes exist.
  const Admin a{*l->keys_, blocking, logger};
  const std::pair<const char*, platform::AsyncHandler> routes[] = {
      {kKeysPath, [a](W& w, R& r) { return handleKeys(a, w, r); }},
      {kKeyPath, [a](W& w, R& r) { return handleKeyByID(a, w, r); }},
      // Every other path, as the main listener answers unknown ones.
      {"/", platform::NonBlocking([](W& w, R& r) { handleUnknownAPIPath(w, r); })},
  };
  for (const auto& [pattern, h] : routes) {
    if (Error err = l->router_->Handle(pattern, h); !err.ok()) return err.Wrap("register admin routes");
  }
  platform::AsyncHandler chain =
      WrapRoutes(afterKeyCheck(auth::RequireAdmin(l->router_->AsHandler())), authenticator, kBodyLimitMB, logger);
  // Built last, since it takes over the finished chain; nothing is bound until Listen.
  l->http_ = std::make_unique<platform::HTTPServer>(
      ListenerOptions(cfg, cfg.server.admin_port, kBodyLimitMB, std::move(chain), loops));
  return l;
}

platform::Error AdminListener::Listen() { return http_->Listen(); }

int AdminListener::Port() const { return http_->Port(); }

platform::Error AdminListener::Start() {
  // Port() gives the bound port only after Listen, so the logged address is the real one only in
  // that order.
  const std::string addr = cfg_.server.host + ":" + std::to_string(Port());
  logger_.Info("admin api starting", observability::F().Event("admin_api_start").Set("addr", addr));
  return http_->StartServing();
}

platform::Error AdminListener::Shutdown(const platform::Context& ctx) {
  // The drain comes before the key store is closed, because running handlers still use it. Its
  // error is kept for the return, while the result of Close is dropped.
  platform::Error err = http_->Shutdown(ctx);
  (void)keys_->Close();
  return err;
}

}  // namespace orvane::server
