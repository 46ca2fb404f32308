// The JSON documents exchanged with clients. Types only; reading and writing
// them is codec.h's job. Field names follow the documents' own names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvane::api {

// A JSON value of any kind (text, number, flag, null, list, object), held
// immutably; copies share it. The default value is JSON null.
class JsonValue {
 public:
  JsonValue();
  explicit JsonValue(nlohmann::json value);
  static JsonValue String(std::string text);

  bool IsNull() const;
  bool IsString() const;
  bool IsObject() const;
  // The text when the value is a JSON string; the empty text for every other
  // kind (how the gateway reads non-text message content).
  const std::string& StringOrEmpty() const;
  // The value itself; callers include <nlohmann/json.hpp> to use it.
  const nlohmann::json& Get() const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

struct Message {
  std::string Role;
  JsonValue Content;
};

struct RequestTimeouts {  // accepted, no effect
  std::int64_t QueueMs = 0;
  std::int64_t FirstTokenMs = 0;
  std::int64_t InferenceMs = 0;
  std::int64_t TotalMs = 0;
};

struct RoutingOptions {  // accepted, no effect
  bool LocalOnly = false;
  bool AllowSmallerModel = false;
};

// The request of /v1/chat/completions.
struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  std::string SessionID;
  std::string IdempotencyKey;
  std::string Priority;
  std::int64_t MaxOutputTokens = 0;
  std::string ContextPolicy;
  std::optional<RequestTimeouts> Timeouts;
  std::optional<RoutingOptions> Routing;
  std::map<std::string, std::string> Metadata;
  std::optional<double> Temperature;
  std::optional<double> TopP;
};

struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
};

struct Timing {
  std::int64_t QueueMs = 0;
  std::int64_t FirstTokenMs = 0;
  std::int64_t InferenceMs = 0;
  std::int64_t TotalMs = 0;
};

struct Choice {
  std::int64_t Index = 0;
  std::optional<api::Message> Message;
  std::optional<api::Message> Delta;
  std::string FinishReason;
};

// The non-streaming answer of /v1/chat/completions.
struct ChatResponse {
  std::string RequestID;
  std::string TaskID;
  std::string SessionID;
  std::string Status;
  std::string Model;
  std::vector<Choice> Choices;
  std::string LogicalModel;
  std::string ActualModel;
  std::string NodeID;
  std::optional<api::Usage> Usage;
  std::optional<api::Timing> Timing;
  bool Degraded = false;
};

struct ErrorBody {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

struct ErrorResponse {
  ErrorBody Error;
};

struct ModelInfo {
  std::string ID;
  std::string Object;
  std::string OwnedBy;
};

struct ModelListResponse {
  std::string Object;
  std::vector<ModelInfo> Data;
};

struct SessionRequest {
  std::string ApplicationID;
  std::string UserID;
  // A JSON object, or null when the body had none.
  JsonValue Config;
};

struct SessionResponse {
  std::string SessionID;
  std::string ApplicationID;
  std::string UserID;
  std::string CreatedAt;
  std::string LastActive;
};

}  // namespace orvane::api
