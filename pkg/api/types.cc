/*
 * Holds JSON values as shared immutable documents and draws plain text out of them. JSON null is
 * kept as an empty pointer, which Get() turns back into a readable null, so the kind checks,
 * StringOrEmpty and ContentText need no pointer test.
 */
#include "pkg/api/types.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvane::api {
namespace {

// The value every default JsonValue reads as; immutable, so one is enough.
const nlohmann::ordered_json& nullJson() {
  static const nlohmann::ordered_json kNull;
  return kNull;
}

const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

JsonValue::JsonValue() = default;

// The null test is evaluated before the move, so it reads an intact value; a JSON null allocates
// nothing.
JsonValue::JsonValue(nlohmann::ordered_json value)
    : value_(value.is_null() ? nullptr : std::make_shared<const nlohmann::ordered_json>(std::move(value))) {}

JsonValue::JsonValue(const nlohmann::json& value) : JsonValue(nlohmann::ordered_json(value)) {}

JsonValue JsonValue::String(std::string text) { return JsonValue(nlohmann::ordered_json(std::move(text))); }

bool JsonValue::IsNull() const { return Get().is_null(); }
bool JsonValue::IsString() const { return Get().is_string(); }
bool JsonValue::IsObject() const { return Get().is_object(); }
bool JsonValue::IsArray() const { return Get().is_array(); }

const std::string& JsonValue::StringOrEmpty() const {
  const nlohmann::ordered_json& v = Get();
  // Both branches are lvalues, so nothing is copied; a reference into value_ lasts only while some
  // JsonValue shares it.
  return v.is_string() ? v.get_ref<const std::string&>() : emptyText();
}

const nlohmann::ordered_json& JsonValue::Get() const { return value_ ? *value_ : nullJson(); }

Message TextMessage(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content = JsonValue::String(std::move(text));
  return m;
}

std::string ContentText(const JsonValue& content) {
  const nlohmann::ordered_json& v = content.Get();
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (!v.is_array()) return out;
  bool first = true;
  for (const auto& part : v) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto text = part.find("text");
    // A "type" that is not a string compares unequal, so the part is skipped without throwing.
    if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) continue;
    // The flag counts empty texts too: parts "" and "a" give "\na", where testing out.empty()
    // would give "a".
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

}  // namespace orvane::api
