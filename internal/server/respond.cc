/*
 * Turns a bad method or an unreadable body into an error written straight to the response, and
 * reads the tenant and path identifier out of a request. After false or nullopt the answer is
 * already written, so the caller must return without writing another.
 */
#include "internal/server/respond.h"

#include "internal/auth/authenticator.h"
#include "internal/handler/errors.h"
#include "internal/middleware/middleware.h"

namespace orvane::server {

void answerMethodNotAllowed(platform::ResponseWriter& w, const platform::Request& r) {
  const std::string id = middleware::GetRequestID(r.ctx);
  // The identifier comes from the request's context; when that has none, the error is built
  // without one.
  handler::WriteError(w, id.empty() ? handler::NewGatewayError(handler::CodeInvalidRequest, "method not allowed")
                                    : handler::NewGatewayErrorWithID(handler::CodeInvalidRequest, "method not allowed", id));
}

bool requireMethod(platform::ResponseWriter& w, const platform::Request& r, std::string_view method) {
  if (r.Method == method) return true;
  answerMethodNotAllowed(w, r);
  return false;
}

void answerInvalid(platform::ResponseWriter& w, const std::string& requestID, const std::string& message) {
  handler::WriteError(w, handler::NewGatewayErrorWithID(handler::CodeInvalidRequest, message, requestID));
}

std::optional<std::string> readBodyOrAnswer(platform::ResponseWriter& w, platform::Request& r,
                                            const std::string& requestID) {
  auto body = platform::ReadAll(*r.Body);
  if (!body) {
    // Same text as decodeBodyOrAnswer gives for a failed decode, so clients see one error for
    // both.
    answerInvalid(w, requestID, "invalid JSON body");
    return std::nullopt;
  }
  return std::move(*body);
}

std::string callerTenant(const platform::Request& r) {
  auto identity = auth::GetAppIdentityFromRequest(r);
  return identity ? identity->TenantID : std::string();
}

std::string pathID(const platform::Request& r, std::string_view prefix) {
  // With prefix "/a/", "/a/7/x" gives "7/x", later slashes included; "/a/" and "/b/7" give "".
  if (r.Path.size() <= prefix.size() || r.Path.compare(0, prefix.size(), prefix) != 0) return std::string();
  return r.Path.substr(prefix.size());
}

}  // namespace orvane::server
