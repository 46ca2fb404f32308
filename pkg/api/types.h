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
// immutably; copies share it. The default value is JSON null. Object members
// keep the order they were given in: a value read from a client keeps the
// client's order (tool schemas and content parts are passed on as they came),
// one built from a plain nlohmann::json holds its members in byte order.
class JsonValue {
 public:
  JsonValue();
  explicit JsonValue(nlohmann::ordered_json value);
  explicit JsonValue(const nlohmann::json& value);
  static JsonValue String(std::string text);

  bool IsNull() const;
  bool IsString() const;
  bool IsObject() const;
  bool IsArray() const;
  // The text when the value is a JSON string; the empty text for every other
  // kind.
  const std::string& StringOrEmpty() const;
  // The value itself; callers include <nlohmann/json.hpp> to use it.
  const nlohmann::ordered_json& Get() const;

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;
};

// One message of a conversation. Content is text, a list of content parts
// ({"type":"text","text":...}, {"type":"image_url",...}) or null (an assistant
// message that only calls tools).
struct Message {
  std::string Role;
  JsonValue Content;
  std::string Name;        // optional author name
  JsonValue ToolCalls;     // an assistant's tool calls: a list, or null
  std::string ToolCallID;  // a "tool" message: the call it answers
  // An answer's reasoning, when the backend reported it. Written to clients,
  // never read from them, stored or sent to a backend.
  std::string ReasoningContent;
};

// A message whose content is `text`.
Message TextMessage(std::string role, std::string text);

// The text of a message's content: the text itself, or the "text" members of
// its text parts joined by "\n"; empty for null and other kinds.
std::string ContentText(const JsonValue& content);

struct RequestTimeouts {  // milliseconds; 0: not asked (see server/time_limits.h)
  std::int64_t QueueMs = 0;
  std::int64_t FirstTokenMs = 0;
  std::int64_t InferenceMs = 0;
  std::int64_t TotalMs = 0;
};

struct RoutingOptions {  // accepted, no effect
  bool LocalOnly = false;
  bool AllowSmallerModel = false;
};

struct StreamOptions {
  bool IncludeUsage = false;
};

// What a chat request asks of generation besides its messages and limits, in
// OpenAI's terms, as passed on to backends: each member only when set (JSON
// values null when absent).
struct GenerationOptions {
  JsonValue Stop;  // text or a list of texts
  std::optional<std::int64_t> Seed;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<bool> Logprobs;
  std::optional<std::int64_t> TopLogprobs;
  std::string User;
  JsonValue Tools;       // a list of tool definitions
  JsonValue ToolChoice;  // "none", "auto", "required" or an object naming a function
  std::optional<bool> ParallelToolCalls;
  JsonValue ResponseFormat;  // an object
  // Sampling extras common to model servers.
  std::optional<std::int64_t> TopK;
  std::optional<double> MinP;
  std::optional<double> RepetitionPenalty;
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
  // The OpenAI request members. Limits are 0 when absent.
  std::int64_t MaxTokens = 0;
  std::int64_t MaxCompletionTokens = 0;
  GenerationOptions Options;
  std::optional<std::int64_t> N;
  std::optional<api::StreamOptions> StreamOptions;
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
  JsonValue Logprobs;  // written only when not null
  std::string FinishReason;
};

// The non-streaming answer of /v1/chat/completions.
struct ChatResponse {
  std::string ID;  // the request identifier, under OpenAI's name
  std::string Object;
  std::int64_t Created = 0;  // Unix seconds of the answer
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
  std::string Type;  // OpenAI's error class, e.g. "invalid_request_error"
};

struct ErrorResponse {
  ErrorBody Error;
};

struct ModelInfo {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
  std::string OwnedBy;
};

struct ModelListResponse {
  std::string Object;
  std::vector<ModelInfo> Data;
};

// The request of /v1/embeddings.
struct EmbeddingRequest {
  std::string Model;
  JsonValue Input;  // a text, a list of texts, or token lists
  std::string EncodingFormat;  // "float" (also when empty) or "base64"
  std::int64_t Dimensions = 0;
  std::string User;
  // The gateway's own members, as in chat.
  std::string Priority;
};

struct EmbeddingUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t TotalTokens = 0;
};

// The answer of /v1/embeddings. Each vector is written as a list of numbers,
// or as the base64 of its little-endian float32 values.
struct EmbeddingResponse {
  std::string Model;
  std::vector<std::vector<double>> Vectors;  // in input order
  bool Base64 = false;
  EmbeddingUsage Usage;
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

// A stored session as its read endpoint shows it.
struct SessionView {
  std::string ID;
  std::string ApplicationID;
  std::string TenantID;
  std::string UserID;
  std::vector<Message> Messages;
  JsonValue Config;        // null when none was given
  std::string CreatedAt;   // RFC 3339, a fraction only when non-zero
  std::string LastActive;  // the same
};

// The body of key creation on the admin API.
struct AdminKeyRequest {
  std::string AppID;
  std::string TenantID;                  // empty: the caller's own
  std::string Name;
  std::vector<std::string> Models;       // logical model names; empty: as the creating key
  std::vector<std::int64_t> Priorities;  // 0..4; empty: as the creating key
  std::string ExpiresAt;                 // RFC 3339; empty: never
  bool IsAdmin = false;
  // Rate limits; absent (or null): as the creating key.
  std::optional<std::int64_t> RPMLimit;
  std::optional<std::int64_t> TPMLimit;
  std::optional<std::int64_t> MaxConcurrent;
};

// The body of a key change on the admin API.
struct AdminKeyUpdate {
  std::optional<bool> Enabled;
};

// One key as the admin API shows it: never its digest, and the key itself
// only in the answer to its creation.
struct AdminKey {
  std::int64_t ID = 0;
  std::string AppID;
  std::string TenantID;
  std::string Name;
  std::vector<std::string> Models;
  std::vector<std::int64_t> Priorities;
  bool Enabled = false;
  std::optional<std::string> ExpiresAt;  // RFC 3339; absent: never
  std::string Key;                       // omit-empty
  // Rate limits; each shown only when the key has it.
  std::optional<std::int64_t> RPMLimit;
  std::optional<std::int64_t> TPMLimit;
  std::optional<std::int64_t> MaxConcurrent;
};

struct AdminKeyList {
  std::vector<AdminKey> Keys;
};

}  // namespace orvane::api
