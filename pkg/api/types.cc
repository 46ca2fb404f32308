#include "pkg/api/types.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace orvane::api {
namespace {

// The value every default JsonValue reads as; immutable, so one is enough.
const nlohmann::json& nullJson() {
  static const nlohmann::json kNull;
  return kNull;
}

const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

JsonValue::JsonValue() = default;

JsonValue::JsonValue(nlohmann::json value)
    : value_(value.is_null() ? nullptr : std::make_shared<const nlohmann::json>(std::move(value))) {}

JsonValue JsonValue::String(std::string text) { return JsonValue(nlohmann::json(std::move(text))); }

bool JsonValue::IsNull() const { return Get().is_null(); }
bool JsonValue::IsString() const { return Get().is_string(); }
bool JsonValue::IsObject() const { return Get().is_object(); }

const std::string& JsonValue::StringOrEmpty() const {
  const nlohmann::json& v = Get();
  return v.is_string() ? v.get_ref<const std::string&>() : emptyText();
}

const nlohmann::json& JsonValue::Get() const { return value_ ? *value_ : nullJson(); }

}  // namespace orvane::api
