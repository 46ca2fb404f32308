/*
 * Turns error codes and adapter answers into what the client receives. One constant table decides
 * status, type and retry headers, and the lookup functions and WriteError all read it through
 * entryFor, so they cannot disagree. Every JSON body passes through WriteJSONWith, which sends the
 * status before it encodes, so other headers must be set before it is called. The chat builders
 * only assemble values and write nothing.
 */
#include "internal/handler/errors.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/adapter/adapter.h"
#include "internal/platform/json_writer.h"
#include "internal/platform/uuid.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

// One row of the table. Its text members refer to string constants, so a row owns nothing and
// stays valid for the whole run.
struct CodeStatus {
  std::string_view code;
  int status;
  const char* type;
  std::int64_t retryAfterSeconds;  // 0: no Retry-After of the code's own
  bool noRetry;                    // "x-should-retry: false"
};

// Every code a client can receive, with the status, type and headers it is
// answered with.
constexpr std::array<CodeStatus, 17> kStatusForCode{{
    {CodeAuthFailed, 401, TypeInvalidRequest, 0, false},
    {CodePermissionDenied, 403, TypeInvalidRequest, 0, false},
    {CodePolicyBlocked, 403, TypeInvalidRequest, 0, false},
    {CodeRateLimited, 429, TypeRateLimit, 0, false},
    {CodeQuotaExceeded, 429, TypeRateLimit, 0, false},
    {CodeQueueFull, 429, TypeRateLimit, 1, false},
    {CodeInvalidRequest, 400, TypeInvalidRequest, 0, false},
    {CodeContextTooLarge, 400, TypeInvalidRequest, 0, false},
    {CodeModelNotFound, 404, TypeInvalidRequest, 0, false},
    {CodeNotFound, 404, TypeInvalidRequest, 0, false},
    {CodeQueueTimeout, 408, TypeServer, 0, false},
    {CodeFirstTokenTimeout, 408, TypeServer, 0, false},
    {CodeInferenceTimeout, 408, TypeServer, 0, true},
    {CodeRequestCancelled, 409, TypeInvalidRequest, 0, false},
    {CodeModelUnavailable, 503, TypeServer, 0, false},
    {CodeResourceExhausted, 503, TypeServer, 0, false},
    {CodeInternalError, 500, TypeServer, 0, false},
}};

// The fallback's empty code is never sent: WriteError takes the code text from the error itself,
// so an unlisted "TEAPOT" reaches the client under its own name with status 500.
constexpr CodeStatus kUnknownCode{"", 500, TypeServer, 0, false};

// A linear scan with exact, case-sensitive comparison, so "queue_timeout" does not match
// "QUEUE_TIMEOUT" and gets the fallback. The returned reference is to static data and may be kept.
const CodeStatus& entryFor(const std::string& code) {
  for (const CodeStatus& entry : kStatusForCode) {
    if (entry.code == code) return entry;
  }
  return kUnknownCode;
}

}  // namespace

std::string GatewayError::Error() const { return Code + ": " + Message; }

GatewayError NewGatewayError(std::string code, std::string message) {
  return GatewayError{std::move(code), std::move(message), platform::NewUUID()};
}

GatewayError NewGatewayErrorWithID(std::string code, std::string message, std::string requestID) {
  return GatewayError{std::move(code), std::move(message), std::move(requestID)};
}

int HTTPStatusForCode(const std::string& code) { return entryFor(code).status; }

const char* TypeForCode(const std::string& code) { return entryFor(code).type; }

void WriteError(platform::ResponseWriter& w, const GatewayError& err) {
  const CodeStatus& entry = entryFor(err.Code);
  // A positive value on the error wins over the table: a "QUEUE_FULL" error carrying 5 sends 5,
  // one carrying 0 sends the row's 1. Zero or a negative value counts as not given.
  const std::int64_t retryAfter = err.RetryAfterSeconds > 0 ? err.RetryAfterSeconds : entry.retryAfterSeconds;
  if (retryAfter > 0) w.Header().Set("Retry-After", std::to_string(retryAfter));
  if (entry.noRetry) w.Header().Set("x-should-retry", "false");
  const api::ErrorResponse envelope{api::ErrorBody{err.Code, err.Message, err.RequestID, entry.type}};
  // Capturing the envelope by reference is enough because the callback runs before WriteJSONWith
  // returns.
  WriteJSONWith(w, entry.status, [&envelope](platform::json::Writer& out) { api::WriteErrorResponse(out, envelope); });
}

void WriteJSON(platform::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteJSONWith(w, status, [&value](platform::json::Writer& out) { out.Value(value); });
}

void WriteJSONWith(platform::ResponseWriter& w, int status,
                   const std::function<void(platform::json::Writer&)>& encode) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text;
  text.reserve(512);
  // The document is built completely in `text` before any of it is written, so a failed encoding
  // never leaves half a document on the wire.
  platform::json::Writer out(text);
  encode(out);
  // A value that cannot be written (a non-finite number) leaves the body
  // empty; the status is already on its way and the caller has nothing better
  // to send.
  if (!out.status().ok()) return;
  text.push_back('\n');
  (void)w.Write(text);
}

api::Message AnswerMessage(const std::string& text, const api::JsonValue& toolCalls) {
  api::Message m = api::TextMessage("assistant", text);
  if (!toolCalls.IsNull()) {
    m.ToolCalls = toolCalls;
    // Content becomes null only when there are tool calls and no text; an empty answer without
    // calls keeps its empty string.
    if (text.empty()) m.Content = api::JsonValue();
  }
  return m;
}

api::ChatResponse BuildChatResponse(const std::string& requestID, const std::string& taskID,
                                    const std::string& logicalModel, std::int64_t created,
                                    const adapter::ChatResponse& resp) {
  api::ChatResponse out;
  out.ID = requestID;
  out.Object = "chat.completion";
  out.Created = created;
  out.RequestID = requestID;
  out.TaskID = taskID;
  out.Status = "completed";
  // Model and LogicalModel both carry the logical name; the name reported by the adapter goes only
  // into ActualModel.
  out.Model = logicalModel;
  api::Choice choice;
  choice.Index = 0;
  choice.Message = AnswerMessage(resp.Content, resp.ToolCalls);
  // Added here because AnswerMessage leaves the reasoning out.
  choice.Message->ReasoningContent = resp.ReasoningContent;
  choice.Logprobs = resp.Logprobs;
  choice.FinishReason = resp.FinishReason;
  out.Choices.push_back(std::move(choice));
  out.LogicalModel = logicalModel;
  out.ActualModel = resp.ActualModel;
  out.Usage = api::Usage{resp.InputTokens, resp.OutputTokens, resp.InputTokens + resp.OutputTokens};
  return out;
}

}  // namespace orvane::handler
