#include <nlohmann/json.hpp>
#include <utility>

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

// The append itself, on a thread that may block. A failed exchange logs a
// line for each message it would have added.
void storeSessionMessages(const Components& c, const std::string& sessionID, const std::string& tenantID,
                          const std::vector<api::Message>& userMessages, const api::Message& answer) {
  std::vector<api::Message> exchange = userMessages;
  const bool withAnswer = !api::ContentText(answer.Content).empty() || !answer.ToolCalls.IsNull();
  if (withAnswer) exchange.push_back(answer);
  if (exchange.empty()) return;  // nothing to keep, and LastActive stays
  const platform::Error err = c.sessions.Append(sessionID, tenantID, exchange);
  if (err.ok()) return;
  auto logFailure = [&](const char* message) {
    c.logger.Error(message, observability::F().Event("session_save_error").Reason(err.message()));
  };
  for (std::size_t i = 0; i < userMessages.size(); ++i) logFailure("failed to save user message to session");
  if (withAnswer) logFailure("failed to save assistant message to session");
}

// The session as its read endpoint shows it. It takes the session's fields
// rather than copying them: the message list grows with the conversation and
// this runs on the loop thread.
api::SessionView sessionView(session::Session&& s) {
  return {std::move(s.ID),
          std::move(s.ApplicationID),
          std::move(s.TenantID),
          std::move(s.UserID),
          std::move(s.Messages),
          std::move(s.Config),
          platform::FormatRFC3339Nano(s.CreatedAt),
          platform::FormatRFC3339Nano(s.LastActive)};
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
    auto get = [&c, &id, tenant = callerTenant(r)] { return c.sessions.Get(id, tenant); };
    auto found = co_await platform::RunBlocking(c.blocking, std::move(get));
    // Another tenant's session answers exactly like an unknown one (the store
    // finds neither), and so does a store that cannot be read.
    if (!found || !found->has_value()) {
      answerInvalid(w, requestID, "session not found");
      co_return;
    }
    handler::WriteJSON(w, 200, api::EncodeSession(sessionView(std::move(**found))));
    co_return;
  }
  if (r.Method == "DELETE") {
    // Another tenant's session is left alone, and answered as deleted like
    // an unknown one.
    auto remove = [&c, &id, tenant = callerTenant(r)] { return c.sessions.Delete(id, tenant); };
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
