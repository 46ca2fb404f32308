// SHA-256 digests as 64 lower-case hexadecimal digits. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::platform {

std::string SHA256Hex(std::string_view data);

}  // namespace orvane::platform
