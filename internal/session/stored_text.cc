/*
 * Turns session fields into stored text and back. Encoding can fail, and the error is wrapped with
 * the name of the field; decoding falls back to the zero time or absent config, so one bad column
 * does not lose the session.
 */
#include "internal/session/stored_text.h"

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "pkg/api/codec.h"

namespace orvane::session {

platform::WallTime WholeSecondsNow(const platform::Clock& clock) {
  platform::WallTime now = platform::LocalTime(clock.Now());
  now.nanos = 0;
  return now;
}

platform::WallTime ParseStoredTime(const std::string& text) {
  return platform::ParseRFC3339(text).value_or(platform::WallTime{});
}

platform::Result<std::string> EncodeConfig(const api::JsonValue& config) {
  platform::Result<std::string> text = platform::json::Marshal(api::EncodeJsonValue(config));
  if (!text) return text.error().Wrap("marshal session config");
  return text;
}

api::JsonValue DecodeConfig(std::string_view text) {
  // Parses into the sorting JSON type, so {"b":1,"a":2} reads back with a first.
  platform::Result<nlohmann::json> parsed = platform::json::Parse(text);
  if (!parsed || !parsed->is_object()) return api::JsonValue();
  return api::JsonValue(std::move(*parsed));
}

platform::Result<std::string> EncodeStoredMessages(const std::vector<api::Message>& messages) {
  platform::Result<std::string> text = platform::json::Marshal(api::EncodeMessages(messages));
  if (!text) return text.error().Wrap("marshal session messages");
  return text;
}

}  // namespace orvane::session
