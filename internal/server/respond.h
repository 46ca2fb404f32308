// The steps several handlers share, each written once: the method check, the
// "read the body or answer invalid JSON" step, and the caller's tenant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http.h"

namespace orvane::server {

// True when the method is exactly `method`; otherwise answers 400
// "method not allowed" (with the request's identifier) and returns false.
bool requireMethod(platform::ResponseWriter& w, const platform::Request& r, std::string_view method);
// Answers 400 "method not allowed" with the request's identifier.
void answerMethodNotAllowed(platform::ResponseWriter& w, const platform::Request& r);
// Answers 400 INVALID_REQUEST with `message` and the request's identifier.
void answerInvalid(platform::ResponseWriter& w, const std::string& requestID, const std::string& message);
// The whole body, or nullopt after answering 400 "invalid JSON body" when it
// cannot be read (cut off by the size limit, connection gone).
std::optional<std::string> readBodyOrAnswer(platform::ResponseWriter& w, platform::Request& r,
                                            const std::string& requestID);
// The body decoded by `decode` (std::string_view -> platform::Result<T>), or
// nullopt after answering 400 "invalid JSON body" when it cannot be read or
// decoded.
template <class Decode>
auto decodeBodyOrAnswer(platform::ResponseWriter& w, platform::Request& r, const std::string& requestID, Decode decode)
    -> std::optional<typename decltype(decode(std::string_view()))::value_type> {
  auto body = readBodyOrAnswer(w, r, requestID);
  if (!body) return std::nullopt;
  auto decoded = decode(*body);
  if (!decoded) {
    answerInvalid(w, requestID, "invalid JSON body");
    return std::nullopt;
  }
  return std::move(*decoded);
}
// The tenant of the caller's key ("" when no identity is attached).
std::string callerTenant(const platform::Request& r);
// The identifier after `prefix` in the request path ("" when nothing follows).
std::string pathID(const platform::Request& r, std::string_view prefix);

}  // namespace orvane::server
