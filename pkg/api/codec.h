// Reading and writing the wire documents of types.h. The one decoder per read
// type and the one encoder per written type; everything the gateway sends to a
// client is built by an encoder here, as a tree serialised by
// platform::json::Marshal or, for the answers of the request path, straight
// into text by a platform::json::Writer (the same bytes).
//
// Reading rules, shared by every decoder:
//   - only the first JSON value of the text is read (platform::json::Parse:
//     nesting deeper than 128 levels and invalid UTF-8 are refused);
//   - a document whose top level is `null` is accepted and leaves everything
//     empty; any other non-object top level is unreadable;
//   - unknown keys are ignored; a key that equals a field's key except for
//     ASCII letter case fills that field when the exact key is absent (when
//     several such keys exist, the first in byte order wins);
//   - JSON null leaves a field empty (a null list element is an empty record);
//   - a value of the wrong JSON type makes the whole document unreadable: text
//     for a number, a number with a fraction or exponent or outside the signed
//     64-bit range for an integer, a number for text, a non-object for a
//     record, a non-list for a list, a non-text value inside "metadata", an
//     element of the wrong type in a list of texts or integers;
//   - optional reals accept any JSON number (the parser refuses literals
//     beyond the range of a double);
//   - a message's "content" keeps any JSON value unchanged;
//   - chat requests, embedding requests and stored messages keep the member
//     order of the text in the values they keep (tool schemas, content
//     parts); session settings are kept with their members in byte order.
// The error texts name the offending key ("messages[1].role: got number, want
// text"); callers answer clients with their own fixed text.
//
// Writing rules: members in declaration order, fields marked omit-empty left
// out when zero, empty, false or absent; Usage and Timing of a ChatResponse and
// a Choice's Message and Delta left out when absent; lists written as [] when
// empty; message content written as null when absent.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::platform::json {
class Writer;
}

namespace orvane::api {

// The body of /v1/chat/completions.
platform::Result<ChatRequest> DecodeChatRequest(std::string_view body);
// The body of /v1/embeddings.
platform::Result<EmbeddingRequest> DecodeEmbeddingRequest(std::string_view body);
// The body of session creation.
platform::Result<SessionRequest> DecodeSessionRequest(std::string_view body);
// The bodies of key creation and of a key change on the admin API.
platform::Result<AdminKeyRequest> DecodeAdminKeyRequest(std::string_view body);
platform::Result<AdminKeyUpdate> DecodeAdminKeyUpdate(std::string_view body);
// A stored message list: a JSON array of {"role", "content"} objects, or null
// (an empty list).
platform::Result<std::vector<Message>> DecodeMessages(std::string_view jsonArrayText);

// [{"role":...,"content":...}, ...]; [] when empty.
nlohmann::ordered_json EncodeMessages(const std::vector<Message>& messages);
nlohmann::ordered_json EncodeChoice(const Choice& c);
nlohmann::ordered_json EncodeUsage(const Usage& u);
nlohmann::ordered_json EncodeTiming(const Timing& t);
nlohmann::ordered_json EncodeChatResponse(const ChatResponse& r);
nlohmann::ordered_json EncodeErrorResponse(const ErrorResponse& e);
nlohmann::ordered_json EncodeModelInfo(const ModelInfo& m);
nlohmann::ordered_json EncodeModelListResponse(const ModelListResponse& l);
nlohmann::ordered_json EncodeSessionResponse(const SessionResponse& s);
// {"ID", "ApplicationID", "TenantID", "UserID", "Messages", "Config" (null when
// absent), "CreatedAt", "LastActive"}.
nlohmann::ordered_json EncodeSession(const SessionView& s);
nlohmann::ordered_json EncodeEmbeddingResponse(const EmbeddingResponse& r);
// The same documents as EncodeChatResponse and EncodeErrorResponse, written
// straight into text: the answers of the request path build no tree.
void WriteChatResponse(platform::json::Writer& w, const ChatResponse& r);
void WriteErrorResponse(platform::json::Writer& w, const ErrorResponse& e);
// A message as EncodeMessages writes each but without the reasoning of an
// earlier answer, which is never sent to a backend: for request bodies
// written straight into text.
void WriteBackendMessage(platform::json::Writer& w, const Message& m);
// {"id", "app_id", "tenant_id", "name", "models", "priorities", "enabled",
// "expires_at" (null: never), "key" (only when set)}.
nlohmann::ordered_json EncodeAdminKey(const AdminKey& k);
// {"keys": [...]}.
nlohmann::ordered_json EncodeAdminKeyList(const AdminKeyList& l);
// Any held JSON value for embedding in a written document (object members in
// the order the value holds them).
nlohmann::ordered_json EncodeJsonValue(const JsonValue& v);

namespace detail {
// DecodeChatRequest's two readers, for tests. The quick one reads a request
// of the usual shape straight from the text and returns true, or returns
// false for anything it is not sure of (see codec.cc); the tree reads every
// request and names every error.
bool QuickDecodeChatRequest(std::string_view body, ChatRequest& out);
platform::Result<ChatRequest> DecodeChatRequestTree(std::string_view body);
}  // namespace detail

}  // namespace orvane::api
