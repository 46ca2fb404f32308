#include "internal/handler/errors.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "internal/adapter/adapter.h"
#include "internal/platform/json.h"
#include "internal/platform/uuid.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

struct CodeStatus {
  std::string_view code;
  int status;
};

// Every code a client can receive, with the status it is answered with.
constexpr std::array<CodeStatus, 15> kStatusForCode{{
    {CodeAuthFailed, 401},
    {CodePermissionDenied, 403},
    {CodePolicyBlocked, 403},
    {CodeRateLimited, 429},
    {CodeQuotaExceeded, 429},
    {CodeQueueFull, 429},
    {CodeInvalidRequest, 400},
    {CodeContextTooLarge, 400},
    {CodeQueueTimeout, 408},
    {CodeFirstTokenTimeout, 408},
    {CodeInferenceTimeout, 408},
    {CodeRequestCancelled, 409},
    {CodeModelUnavailable, 503},
    {CodeResourceExhausted, 503},
    {CodeInternalError, 500},
}};

constexpr int kStatusUnknownCode = 500;

}  // namespace

std::string GatewayError::Error() const { return Code + ": " + Message; }

GatewayError NewGatewayError(std::string code, std::string message) {
  return GatewayError{std::move(code), std::move(message), platform::NewUUID()};
}

GatewayError NewGatewayErrorWithID(std::string code, std::string message, std::string requestID) {
  return GatewayError{std::move(code), std::move(message), std::move(requestID)};
}

int HTTPStatusForCode(const std::string& code) {
  for (const CodeStatus& entry : kStatusForCode) {
    if (entry.code == code) return entry.status;
  }
  return kStatusUnknownCode;
}

void WriteError(platform::ResponseWriter& w, const GatewayError& err) {
  const api::ErrorResponse envelope{api::ErrorBody{err.Code, err.Message, err.RequestID}};
  WriteJSON(w, HTTPStatusForCode(err.Code), api::EncodeErrorResponse(envelope));
}

void WriteJSON(platform::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A value that cannot be serialised (a non-finite number) leaves the body
  // empty; the status is already on its way and the caller has nothing better
  // to send.
  auto text = platform::json::Marshal(value);
  if (!text) return;
  text->push_back('\n');
  (void)w.Write(*text);
}

api::ChatResponse BuildChatResponse(const std::string& requestID, const std::string& taskID,
                                    const std::string& logicalModel, const adapter::ChatResponse& resp) {
  api::ChatResponse out;
  out.RequestID = requestID;
  out.TaskID = taskID;
  out.Status = "completed";
  out.Model = logicalModel;
  api::Choice choice;
  choice.Index = 0;
  choice.Message = api::Message{"assistant", api::JsonValue::String(resp.Content)};
  choice.FinishReason = resp.FinishReason;
  out.Choices.push_back(std::move(choice));
  out.LogicalModel = logicalModel;
  out.ActualModel = resp.ActualModel;
  out.Usage = api::Usage{resp.InputTokens, resp.OutputTokens, resp.InputTokens + resp.OutputTokens};
  return out;
}

}  // namespace orvane::handler
