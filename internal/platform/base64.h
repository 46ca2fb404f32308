// Standard base64 (RFC 4648, with padding, no line breaks). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

std::string Base64Encode(std::string_view data);

}  // namespace orvane::platform
