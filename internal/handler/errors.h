// The gateway's answers: the error value that reaches clients, its
// code-to-status table, and the writers for JSON bodies, the error envelope and
// the non-streaming chat answer.
//
// Stateless; the status table is built once and only read. Each writer is used
// by the request's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/platform/http.h"
#include "pkg/api/types.h"

namespace orvane::platform::json {
class Writer;
}

namespace orvane::adapter {
struct ChatResponse;
}

namespace orvane::handler {

// An error meant for a client: one of the upper-case codes below, a message
// shown unchanged, and the request identifier for the envelope (may be empty).
struct GatewayError {
  std::string Code;
  std::string Message;
  std::string RequestID;
  // Sent as Retry-After when positive; otherwise the code's own (1 for
  // "QUEUE_FULL", none for the rest).
  std::int64_t RetryAfterSeconds = 0;

  // "<code>: <message>"; nothing in the gateway reads it.
  std::string Error() const;
};

inline constexpr const char* CodeAuthFailed = "AUTH_FAILED";
inline constexpr const char* CodePermissionDenied = "PERMISSION_DENIED";
inline constexpr const char* CodePolicyBlocked = "POLICY_BLOCKED";
inline constexpr const char* CodeRateLimited = "RATE_LIMITED";
inline constexpr const char* CodeQuotaExceeded = "QUOTA_EXCEEDED";
inline constexpr const char* CodeQueueFull = "QUEUE_FULL";
inline constexpr const char* CodeInvalidRequest = "INVALID_REQUEST";
inline constexpr const char* CodeContextTooLarge = "CONTEXT_TOO_LARGE";
inline constexpr const char* CodeQueueTimeout = "QUEUE_TIMEOUT";
inline constexpr const char* CodeFirstTokenTimeout = "FIRST_TOKEN_TIMEOUT";
inline constexpr const char* CodeInferenceTimeout = "INFERENCE_TIMEOUT";
inline constexpr const char* CodeRequestCancelled = "REQUEST_CANCELLED";
inline constexpr const char* CodeModelUnavailable = "MODEL_UNAVAILABLE";
inline constexpr const char* CodeResourceExhausted = "RESOURCE_EXHAUSTED";
inline constexpr const char* CodeInternalError = "INTERNAL_ERROR";
inline constexpr const char* CodeModelNotFound = "MODEL_NOT_FOUND";
inline constexpr const char* CodeNotFound = "NOT_FOUND";

// OpenAI's error classes, the envelope's "type".
inline constexpr const char* TypeInvalidRequest = "invalid_request_error";
inline constexpr const char* TypeRateLimit = "rate_limit_error";
inline constexpr const char* TypeServer = "server_error";

// A GatewayError with a freshly drawn random request identifier, for callers
// that do not hold the request's own.
GatewayError NewGatewayError(std::string code, std::string message);
GatewayError NewGatewayErrorWithID(std::string code, std::string message, std::string requestID);

// The status of a code; 500 for a code outside the table.
int HTTPStatusForCode(const std::string& code);
// The envelope's "type" for a code; "server_error" for a code outside the
// table.
const char* TypeForCode(const std::string& code);

// Sets Content-Type "application/json" (replacing an earlier value), sends the
// code's status with its headers (Retry-After for "QUEUE_FULL" and any error
// that names one; "x-should-retry: false" for "INFERENCE_TIMEOUT", which
// clients would otherwise retry, running a long generation again), writes
// {"error":{"code","message","request_id","type"}} and a line feed.
void WriteError(platform::ResponseWriter& w, const GatewayError& err);
// Sets Content-Type "application/json", sends `status`, writes `value` and a
// line feed.
void WriteJSON(platform::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// WriteJSON for a document that `encode` writes straight into text, without a
// tree: the answers of the request path.
void WriteJSONWith(platform::ResponseWriter& w, int status,
                   const std::function<void(platform::json::Writer&)>& encode);

// The wire answer for an adapter answer: "completed", the request identifier
// also as "id", object "chat.completion", `created`, one assistant choice
// (content null when the answer only calls tools), usage with the sum.
// Timing and Degraded are left to the caller.
api::ChatResponse BuildChatResponse(const std::string& requestID, const std::string& taskID,
                                    const std::string& logicalModel, std::int64_t created,
                                    const adapter::ChatResponse& resp);
// The assistant message of an answer as it is kept in a conversation: its
// text and tool calls (content null when it only calls tools), no reasoning.
api::Message AnswerMessage(const std::string& text, const api::JsonValue& toolCalls);

}  // namespace orvane::handler
