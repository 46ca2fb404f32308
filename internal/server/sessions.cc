#include <nlohmann/json.hpp>

#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"
#include "internal/observability/logger.h"
#include "internal/platform/event_loop.h"
#include "internal/platform/uuid.h"
#include "internal/platform/wall_time.h"
#include "internal/server/execution.h"
#include "internal/server/handlers.h"
#include "internal/server/respond.h"
#include "internal/session/store.h"
#include "pkg/api/codec.h"

namespace orvane::server {
namespace {

// The append itself, on a thread that may block.
void storeSessionMessages(const Components& c, const std::string& sessionID, const std::string& tenantID,
                          const std::vector<api::Message>& userMessages, const api::Message& answer) {
  auto found = c.sessions.Get(sessionID);
  const bool owned = found && found->has_value() && (*found)->TenantID == tenantID;
  auto append = [&](const api::Message& msg, const char* failureMessage) {
    platform::Error err = owned ? c.sessions.AddMessage(sessionID, msg)
                                : platform::Error::New("session not found: " + sessionID);
    if (!err.ok()) c.logger.Error(failureMessage, observability::F().Event("session_save_error").Reason(err.message()));
  };
  for (const api::Message& msg : userMessages) append(msg, "failed to save user message to session");
  if (!api::ContentText(answer.Content).empty() || !answer.ToolCalls.IsNull()) {
    append(answer, "failed to save assistant message to session");
  }
}

}  // namespace

platform::Awaitable<void> handleSessions(const Components& c, platform::ResponseWriter& w, platform::Request& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  if (r.Method == "GET") {
    // Sessions are not listed.
    handler::WriteJSON(w, 200, {{"sessions", nlohmann::ordered_json::array()}});
    co_return;
  }
  if (r.Method != "POST") {
    answerMethodNotAllowed(w, r);
    co_return;
  }

  auto req = decodeBodyOrAnswer(w, r, requestID, api::DecodeSessionRequest);
  if (!req) co_return;
  if (req->ApplicationID.empty()) {
    answerInvalid(w, requestID, "application_id is required");
    co_return;
  }

  auto create = [&c, &req, tenant = callerTenant(r)] {
    return c.sessions.Create(platform::NewUUID(), req->ApplicationID, tenant, req->UserID, req->Config);
  };
  auto created = co_await platform::RunBlocking(c.blocking, std::move(create));
  if (!created) {
    handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, created.error().message(), requestID));
    co_return;
  }
  api::SessionResponse answer;
  answer.SessionID = created->ID;
  answer.ApplicationID = created->ApplicationID;
  answer.UserID = created->UserID;
  answer.CreatedAt = platform::FormatRFC3339(created->CreatedAt);
  answer.LastActive = platform::FormatRFC3339(created->LastActive);
  handler::WriteJSON(w, 201, api::EncodeSessionResponse(answer));
}

platform::Awaitable<void> handleSessionByID(const Components& c, platform::ResponseWriter& w, platform::Request& r) {
  const std::string requestID = middleware::GetRequestID(r.ctx);
  const std::string id = pathID(r, "/v1/sessions/");
  if (r.Method == "GET") {
    auto found = co_await platform::RunBlocking(c.blocking, [&c, &id] { return c.sessions.Get(id); });
    // Another tenant's session answers exactly like an unknown one.
    if (!found || !found->has_value() || (*found)->TenantID != callerTenant(r)) {
      answerInvalid(w, requestID, "session not found");
      co_return;
    }
    handler::WriteJSON(w, 200, (*found)->ToJSON());
    co_return;
  }
  if (r.Method == "DELETE") {
    // Found, owned and deleted in one trip to the pool.
    auto remove = [&c, &id, tenant = callerTenant(r)] {
      auto found = c.sessions.Get(id);
      if (!found) return found.error();
      if (!found->has_value() || (*found)->TenantID != tenant) return platform::Error();
      return c.sessions.Delete(id);
    };
    platform::Error err = co_await platform::RunBlocking(c.blocking, std::move(remove));
    if (!err.ok()) {
      handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInternalError, err.message(), requestID));
      co_return;
    }
    handler::WriteJSON(w, 200, {{"status", "deleted"}});
    co_return;
  }
  answerMethodNotAllowed(w, r);
}

platform::Awaitable<void> saveSessionMessages(const Components& c, const std::string& sessionID,
                                              const std::string& tenantID,
                                              const std::vector<api::Message>& userMessages,
                                              const api::Message& answer) {
  if (sessionID.empty()) co_return;
  auto save = [&c, &sessionID, &tenantID, &userMessages, &answer] {
    storeSessionMessages(c, sessionID, tenantID, userMessages, answer);
  };
  co_await platform::RunBlocking(c.blocking, std::move(save));
}

}  // namespace orvane::server
